// Spotting: fades that wait, and export.
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { equal, errorNotices, messageShown, pageEvents, spotReady, WAIT_MS } from "./common.mjs";

export const cases = () => [
  [
    "a spot with a 2-frame sync fade, fades held back 3 s: the fades' waiting and their end reach the page",
    async (page) => {
      const events = pageEvents(page);
      const fresh = await spotReady(page);
      try {
        await fresh.control("daw", { fadeDelayMs: 3000 });
        await page.locator(".spot-fade-select").selectOption("len:2");
        // Inside the selection: the whole short file is chosen, so there is no sound outside it.
        await page.locator(".spot-placement:not([disabled])").click();
        await page.getByRole("button", { name: "Фейд внутри" }).waitFor({ timeout: WAIT_MS });
        await page.locator(".spot-button").click();
        await messageShown(page, "Поставлено на SFX 3 в 01:00:12:08");
        await messageShown(page, "Фейды: Pro Tools загружает пресет…");
        const until = Date.now() + WAIT_MS;
        while (Date.now() < until && !events.includes("spot://fades")) await page.waitForTimeout(100);
        const order = events.filter((e) => e.startsWith("spot://"));
        equal(order, ["spot://fades-waiting", "spot://fades"], "the fades' events");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "export writes the sound into the export folder, and again under the next number",
    async (page) => {
      let out = null;
      const fresh = await spotReady(page, (dir) => {
        // In mock mode the data folder is its "mock" sub-folder.
        out = join(dir, "..", "export");
        mkdirSync(out);
        mkdirSync(join(dir, "mock"));
        writeFileSync(join(dir, "mock", "settings.json"), JSON.stringify({ language: "ru", exportFolder: out }));
      });
      try {
        await page.locator(".spot-export").click();
        await messageShown(page, "Скопировано в папку: tone-440");
        await page.locator(".spot-export").click();
        // A file still being written has a hidden name of its own until it is done.
        const done = () => readdirSync(out).filter((n) => !n.startsWith("."));
        const until = Date.now() + WAIT_MS;
        while (Date.now() < until && done().length < 2) await page.waitForTimeout(100);
        const names = done().sort();
        equal(names.length, 2, `files in the export folder (${JSON.stringify(names)})`);
        const [first, second] = names.map((n) => Number(/(\d+)\.wav$/.exec(n)?.[1]));
        equal(second, first + 1, `the second file's number (${JSON.stringify(names)})`);
        await messageShown(page, names[1]);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
];
