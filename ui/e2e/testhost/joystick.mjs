// The joystick window: its button in the header, its steps and Spot, the global keys.
import { startHost } from "../host.mjs";
import { equal, errorNotices, expectText, inPage, messageShown, pageEvents, spotReady, WAIT_MS } from "./common.mjs";

export const cases = (host) => [
  [
    "the header's joystick button lights while the joystick window is open, following its event",
    async (page) => {
      const events = pageEvents(page);
      await page.goto(`${host.url}&window=main`);
      const button = page.locator(".joystick-toggle");
      const lit = async (want, what) => {
        const until = Date.now() + WAIT_MS;
        while (Date.now() < until && (await button.getAttribute("aria-pressed")) !== String(want)) await page.waitForTimeout(50);
        equal(await button.getAttribute("aria-pressed"), String(want), what);
        equal(await button.evaluate((b) => b.classList.contains("on")), want, `${what} (class)`);
      };
      await lit(false, "at start");
      await button.click();
      await lit(true, "after the first click");
      await button.click();
      await lit(false, "after the second click");
      equal(events.filter((n) => n === "joystick://window").length, 2, "window events");
      // Opened and closed from elsewhere: the button follows the event alone.
      await inPage(page, async ({ call }) => call("toggle_joystick_window"));
      await lit(true, "opened from another socket");
      await inPage(page, async ({ call }) => call("toggle_joystick_window"));
      await lit(false, "closed from another socket");
      equal(await errorNotices(page), [], "error notices");
    },
  ],
  [
    "the joystick page steps down to SFX 4 in both pages' pills, and its Spot reaches only the main page, which spots",
    async (page) => {
      const fresh = await spotReady(page);
      const joy = await page.context().newPage();
      try {
        const joyEvents = pageEvents(joy);
        await joy.goto(`${fresh.url}&window=joystick`);
        await joy.locator(".joy-track", { hasText: "SFX 3" }).waitFor({ timeout: WAIT_MS });
        await joy.getByRole("button", { name: "Дорожка ниже" }).click();
        await joy.locator(".joy-track", { hasText: "SFX 4" }).waitFor({ timeout: WAIT_MS });
        await expectText(page, ".status-track-name", "SFX 4");
        await joy.locator(".joy-spot").click();
        await messageShown(page, "Поставлено на SFX 4 в 01:00:12:08");
        // A round trip on the joystick page's socket: the spot's events have reached it by now.
        await joy.getByRole("button", { name: "Дорожка выше" }).click();
        await joy.locator(".joy-track", { hasText: "SFX 3" }).waitFor({ timeout: WAIT_MS });
        if (joyEvents.includes("joystick://spot")) throw new Error(`the joystick page heard the spot: ${JSON.stringify(joyEvents)}`);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await joy.close();
        await fresh.stop();
      }
    },
  ],
  [
    "in mock mode the set-up holds the default global keys, and a press of the down key steps to SFX 4 in every page",
    async (page) => {
      const fresh = await startHost({ mock: true });
      try {
        // The set-up installs the keys after the host listens: on a loaded machine the first
        // look may come before it.
        let registered = [];
        for (const end = Date.now() + WAIT_MS; Date.now() < end && registered.length < 4; await new Promise((r) => setTimeout(r, 50)))
          registered = await fresh.control("registered");
        equal(registered.map((k) => [k.code, k.modifiers]), [["F13", 0], ["F14", 0], ["F15", 0], ["F16", 0]], "registered");
        await page.goto(`${fresh.url}&window=main`);
        const got = await inPage(
          page,
          async ({ frames, open }, id) => {
            const joy = await open("joystick");
            const pressed = await fetch(`/__test/shortcut${location.search}`, { method: "POST", body: JSON.stringify({ id }) });
            const result = (all) => all.find((f) => f.event === "joystick://result")?.payload;
            const until = Date.now() + 10000;
            while (Date.now() < until && !(result(frames) && result(joy.frames))) await new Promise((r) => setTimeout(r, 20));
            return { handled: await pressed.json(), main: result(frames), joystick: result(joy.frames) };
          },
          registered[1].id,
        );
        equal(got.handled, "down", "the handled direction");
        for (const window of ["main", "joystick"])
          equal([got[window]?.direction, got[window]?.trackName], ["down", "SFX 4"], `${window} page's result`);
      } finally {
        await fresh.stop();
      }
    },
  ],
];
