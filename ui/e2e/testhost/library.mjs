// Libraries, folders, collections and outside files: scans, choosing, dragging, dropping.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startHost } from "../host.mjs";
import { equal, errorNotices, expectText, inPage, makeFolders, messageShown, rowNames, silentWav, WAIT_MS, waitRows, withLibraries } from "./common.mjs";

// A library in a fresh folder: `count` short silent WAV files (44.1 kHz, 16-bit mono), of which
// `doors` are named "door-slam-NN" with distinct lengths in an order unlike their names, so that
// neither name nor relevance order passes for a duration order. Answers the door names, shortest first.
function makeLibrary(dir, count, doors) {
  mkdirSync(dir, { recursive: true });
  const kinds = ["wind", "rain", "engine", "crowd", "birds", "water"];
  const doorNames = [];
  for (let i = 0; i < count; ++i) {
    let name;
    let ms;
    if (i < doors) {
      name = `door-slam-${String(i).padStart(2, "0")}`;
      ms = 100 + ((i * 7) % doors) * 40;
      doorNames.push([ms, name]);
    } else {
      name = `${kinds[i % kinds.length]}-${String(i).padStart(4, "0")}`;
      ms = 50 + (i % 7) * 10;
    }
    writeFileSync(join(dir, `${name}.wav`), silentWav(ms));
  }
  return doorNames.sort((a, b) => a[0] - b[0]).map(([, name]) => name);
}

// Sine tones of `seconds` made with sox, one a file, in a fresh folder; answers their paths.
function makeTones(dir, names, seconds) {
  mkdirSync(dir, { recursive: true });
  return names.map((name, i) => {
    const file = join(dir, `${name}.wav`);
    const made = spawnSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", "1", file, "synth", String(seconds), "sine", String(300 + 100 * i)]);
    if (made.status !== 0) throw new Error(`sox could not make ${file}: ${made.stderr}`);
    return file;
  });
}

// The host's output, asked until want(audio) holds or the time is up.
async function audioUntil(host, want) {
  let audio = await host.control("audio");
  for (let i = 0; i < 150 && !want(audio); i++) {
    await new Promise((r) => setTimeout(r, 20));
    audio = await host.control("audio");
  }
  return audio;
}

export const cases = () => [
  [
    "a folder answer adds a generated library: queue, progress and done reach the page, no “nothing found” during its first scan, door finds the doors, duration sorts, scrolling pages, a widened column keeps its width after a reload, which brings back the query, the sound and the sort",
    async (page) => {
      // The mock workstation: the start-up's DAW state is a connected demo session.
      const fresh = await startHost({ mock: true });
      try {
        const folder = join(fresh.dataDir, "..", "library");
        const doors = makeLibrary(folder, 1000, 24);
        // The page's own socket: the scan's events as they arrive.
        const events = [];
        page.on("websocket", (ws) =>
          ws.on("framereceived", ({ payload }) => {
            if (typeof payload !== "string") return;
            const frame = JSON.parse(payload);
            if (frame.event) events.push([frame.event, frame.payload]);
          }),
        );
        await page.setViewportSize({ width: 1400, height: 1100 });
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("dialog", { outcome: "chosen", paths: [folder] });
        // "Nothing found" flashed after the library was added, before its first sounds were listed.
        await page.evaluate(() => {
          globalThis.__emptyTexts = [];
          const seen = () => {
            const text = document.querySelector(".table-empty")?.textContent;
            if (text && globalThis.__emptyTexts.at(-1) !== text) globalThis.__emptyTexts.push(text);
          };
          new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });
        });
        await page.locator(".welcome button.primary").click();

        const until = Date.now() + WAIT_MS * 2;
        while (Date.now() < until && !events.some(([e]) => e === "index://done")) await page.waitForTimeout(100);
        const names = events.map(([e]) => e);
        for (const want of ["index://queue", "index://progress", "index://done"])
          if (!names.includes(want)) throw new Error(`no ${want} reached the page: ${JSON.stringify(names)}`);
        const done = events.find(([e]) => e === "index://done")[1];
        if (done?.error) throw new Error(`the scan failed: ${JSON.stringify(done)}`);
        if (names.indexOf("index://progress") > names.indexOf("index://done")) throw new Error("progress after done");
        await waitRows(page, (n) => n.length > doors.length, "rows after the scan");
        const emptyTexts = await page.evaluate(() => globalThis.__emptyTexts);
        if (emptyTexts.some((t) => t.startsWith("Ничего не найдено"))) throw new Error(`the first scan showed ${JSON.stringify(emptyTexts)}`);

        await page.locator(".query-input").fill("door");
        const found = await waitRows(page, (n) => n.length === doors.length && n.every((x) => x.startsWith("door")), "door");
        equal([...found].sort(), [...doors].sort(), "the door sounds");

        await page.locator(".th.col-duration").click();
        const arrow = await page.locator(".th.col-duration .th-sort").textContent({ timeout: WAIT_MS });
        const want = arrow === "▲" ? doors : [...doors].reverse();
        await waitRows(page, (n) => JSON.stringify(n) === JSON.stringify(want), `sorted by duration ${arrow}`);

        // The 1,000 come in pages: scrolling to the end asks for the next one.
        await page.locator(".query-input").fill("");
        const count = () => page.locator(".results").getAttribute("aria-rowcount").then(Number);
        const first = await (async () => {
          const end = Date.now() + WAIT_MS;
          while (Date.now() < end && (await count()) < 100) await page.waitForTimeout(100);
          return count();
        })();
        if (first < 100 || first >= 1000) throw new Error(`a first page of ${first} rows`);
        const end = Date.now() + WAIT_MS;
        while (Date.now() < end && (await count()) <= first) {
          await page.locator(".table-body").evaluate((e) => e.scrollTo(0, e.scrollHeight));
          await page.waitForTimeout(100);
        }
        if ((await count()) <= first) throw new Error(`scrolling to the end left ${first} rows`);

        // A widened column's width is saved in the settings and read back by the next start-up.
        const column = page.locator(".th.col-sampleRate");
        const width = async () => Math.round((await column.boundingBox()).width);
        const before = await width();
        const grip = await column.locator(".th-resize").boundingBox();
        await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
        await page.mouse.down();
        await page.mouse.move(grip.x + grip.width / 2 + 60, grip.y + grip.height / 2, { steps: 6 });
        await page.mouse.up();
        const widened = await width();
        if (widened < before + 40) throw new Error(`the column went from ${before} to ${widened} px`);
        const saved = async () => {
          const settings = await inPage(page, async ({ call }) => (await call("get_settings")).ok);
          return (settings?.columns ?? []).find((c) => c.key === "sampleRate")?.width;
        };
        const until2 = Date.now() + WAIT_MS;
        let stored = await saved();
        while (Date.now() < until2 && Math.abs((stored ?? 0) - widened) > 2) {
          await page.waitForTimeout(100);
          stored = await saved();
        }
        if (Math.abs((stored ?? 0) - widened) > 2) throw new Error(`saved width ${stored}, shown ${widened}`);

        // The view comes back with the page: it came back empty after the page's process died.
        await page.locator(".query-input").fill("door");
        await waitRows(page, (n) => n.length === doors.length, "door again");
        await page.locator(".table-rows .tr").nth(3).click();
        const chosen = await page.locator('.table-rows .tr[aria-selected="true"] .name-text').textContent({ timeout: WAIT_MS });
        const sorted = await rowNames(page);
        await page.waitForFunction(() => location.hash.startsWith("#view=") && decodeURIComponent(location.hash).includes('"query":"door"'), null, { timeout: WAIT_MS });
        await page.waitForTimeout(600);
        await page.reload();
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await waitRows(page, (n) => JSON.stringify(n) === JSON.stringify(sorted), "the door sounds in the same sort after the reload");
        if ((await page.locator(".query-input").inputValue()) !== "door") throw new Error("the query did not come back");
        await page.locator(".th.col-duration .th-sort").waitFor({ timeout: WAIT_MS });
        await page.locator('.table-rows .tr[aria-selected="true"] .name-text', { hasText: chosen }).waitFor({ timeout: WAIT_MS });
        await page.locator(".message-line .message-text", { hasText: "запущена снова" }).waitFor({ timeout: WAIT_MS });
        const reloaded = await width();
        if (Math.abs(reloaded - widened) > 2) throw new Error(`after the reload the column is ${reloaded} px, not ${widened}`);
        equal(await errorNotices(page), [], "error notices of the reloaded start-up");
        const daw = await inPage(page, async ({ call }) => (await call("get_daw_state")).ok);
        equal([daw?.link, daw?.sessionName], ["connected", "Kestrun Demo"], "DAW state in mock mode");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "two libraries from one folder answer: choosing one and then one of its folders narrows the results, Control-click adds the other",
    async (page) => {
      const fresh = await startHost();
      try {
        const root = join(fresh.dataDir, "..");
        makeFolders(root, {
          "alpha/doors": ["door-01", "door-02", "door-03"],
          "alpha/wind": ["wind-01", "wind-02"],
          beta: ["rain-01", "rain-02", "rain-03", "rain-04"],
        });
        await withLibraries(page, fresh, [join(root, "alpha"), join(root, "beta")], 9);
        await page.locator('.library-cell[aria-label="alpha"]').click();
        await page.locator('.library-cell[aria-label="alpha"][aria-pressed="true"]').waitFor();
        await waitRows(page, (n) => n.length === 5 && n.every((x) => /^(door|wind)-/.test(x)), "the library alpha");
        await page.locator(".folder-row", { hasText: "doors" }).click();
        await waitRows(page, (n) => n.length === 3 && n.every((x) => x.startsWith("door-")), "the folder doors");
        await page.locator('.library-cell[aria-label="beta"]').click({ modifiers: ["Control"] });
        await expectText(page, ".side-folders .side-count", "в выбранных библиотеках: 2");
        await waitRows(page, (n) => n.length === 9, "both libraries, no folder");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "a collection made with the + button takes a dragged row and says so",
    async (page) => {
      const fresh = await startHost();
      try {
        const root = join(fresh.dataDir, "..");
        makeFolders(root, { library: ["door-01", "door-02", "wind-01"] });
        await withLibraries(page, fresh, [join(root, "library")], 3);
        await page.locator(".new-collection").click();
        await page.locator(".collection-dialog input").first().fill("Двери");
        await page.locator(".collection-dialog input").first().press("Enter");
        await messageShown(page, "Подборка создана");
        const target = page.locator(".side-collections .collection-row", { hasText: "Двери" });
        const to = await target.boundingBox();
        const from = await page.locator(".table-rows .tr").first().boundingBox();
        await page.mouse.move(from.x + 60, from.y + from.height / 2);
        await page.mouse.down();
        await page.mouse.move(from.x + 70, from.y + from.height / 2 + 8, { steps: 3 });
        await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
        await page.mouse.up();
        await messageShown(page, "В подборке «Двери»: +1");
        await expectText(page, ".side-collections .collection-row .tree-count", "1");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "three files dropped through the host open as outside files and the first plays; a collection made with only that sound is created empty",
    async (page) => {
      const fresh = await startHost();
      try {
        const files = makeTones(join(fresh.dataDir, "..", "loose"), ["loose-1", "loose-2", "loose-3"], 3);
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("drop", { window: "main", paths: files });
        const rows = page.locator(".side-external .external-row");
        await page.locator('.side-external .external-row[aria-current="true"]', { hasText: "loose-1" }).waitFor({ timeout: WAIT_MS });
        // The host lists them in its own order.
        equal((await rows.allTextContents()).map((t) => t.replace(/wav$/, "")).sort(), ["loose-1", "loose-2", "loose-3"], "outside files");
        const audio = await audioUntil(fresh, (a) => a.peak > 0 && a.playing);
        if (!(audio.peak > 0 && audio.playing)) throw new Error(`the first dropped file is not heard: ${JSON.stringify(audio)}`);
        const selected = (await page.evaluate(() => globalThis.__kestrunPreview())).selectedId;
        if (!(selected < 0)) throw new Error(`the selected sound ${selected} is not an outside one`);

        await page.evaluate((id) => globalThis.__kestrunNewCollection([id]), selected);
        await page.locator(".collection-dialog", { hasText: "Выбранные звуки сразу попадут в неё" }).waitFor();
        await page.locator(".collection-dialog input").first().fill("Сторонние");
        await page.locator(".collection-dialog input").first().press("Enter");
        await messageShown(page, "Подборка создана");
        const collections = await inPage(page, async ({ call }) => (await call("list_collections")).ok);
        equal(collections.map((c) => [c.name, c.itemCount]), [["Сторонние", 0]], "collections");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
];
