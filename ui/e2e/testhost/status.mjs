// The status bar: the workstation's state as the host's watch reports it, and the mock session.
import { startHost } from "../host.mjs";
import { equal, errorNotices, expectText, inPage, messageShown, spotReady, WAIT_MS } from "./common.mjs";

export const cases = (host) => [
  [
    "the DAW watch tells a main page, unasked, that the mock workstation went and came back",
    async (page) => {
      // Only a mock workstation can be steered, and only with the failures it knows.
      const refusal = (h, body) => h.control("daw", body).then(() => "accepted", (e) => e.message);
      const live = await refusal(host, { failure: "disconnected" });
      if (!live.includes("409")) throw new Error(`steering the live adapter: ${live}`);
      const fresh = await startHost({ mock: true });
      try {
        const wrong = await refusal(fresh, { failure: "crashed" });
        if (!wrong.includes("400")) throw new Error(`an unknown failure: ${wrong}`);
        await page.goto(`${fresh.url}&window=main`);
        // The page's own start-up asks for the DAW state too; a failure steered before it is done
        // could reach the page through that answer, and the watch then has nothing new to tell.
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        const got = await inPage(page, async ({ frames }) => {
          const control = (body) =>
            fetch(`/__test/daw${location.search}`, { method: "POST", body: JSON.stringify(body) }).then((r) => r.status);
          // The newest "daw://state" once want(state) holds, within 15 s; else the newest one.
          const newest = async (want) => {
            const end = Date.now() + 15_000;
            for (;;) {
              const states = frames.filter((f) => f.event === "daw://state").map((f) => f.payload);
              const last = states.at(-1) ?? null;
              if ((last && want(last)) || Date.now() > end) return last;
              await new Promise((r) => setTimeout(r, 50));
            }
          };
          const statuses = [await control({ failure: "disconnected" })];
          const gone = await newest((s) => s.link === "disconnected");
          statuses.push(await control({ failure: null }));
          const back = await newest((s) => s.link === "connected");
          return { statuses, gone, back };
        });
        equal(got.statuses, [200, 200], "control answers");
        equal([got.gone?.link, JSON.parse(got.gone?.error ?? "{}").code], ["disconnected", "daw.notRunning"], "gone");
        equal([got.back?.link, got.back?.sessionName, got.back?.sampleRate], ["connected", "Kestrun Demo", 48000], "back");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "in mock mode the status bar shows the demo session, its format, the track and the cursor; Spot places a clip on SFX 3 and says so",
    async (page) => {
      const fresh = await spotReady(page);
      try {
        await expectText(page, ".status-session-name", "Kestrun Demo");
        await expectText(page, ".status-session-format", "48k/24");
        await expectText(page, ".status-track-name", "SFX 3");
        await expectText(page, ".status-cursor-time", "01:00:12:08");
        await page.locator(".spot-button").click();
        await messageShown(page, "Поставлено на SFX 3 в 01:00:12:08");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
];
