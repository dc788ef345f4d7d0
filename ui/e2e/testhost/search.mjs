// The search bar: its add-pair chip and the voice button.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startHost } from "../host.mjs";
import { equal, errorNotices, inPage, makeFolders, messageShown, silentWav, WAIT_MS, waitRows, withLibraries } from "./common.mjs";

export const cases = () => [
  [
    "the search bar's add-pair chip stores its pair, and the next search is widened by it",
    async (page) => {
      const fresh = await startHost({ mock: true });
      try {
        const folder = join(fresh.dataDir, "..", "library");
        mkdirSync(folder, { recursive: true });
        for (const name of ["zonk-01", "zonk-02", "wind-01"]) writeFileSync(join(folder, `${name}.wav`), silentWav(100));
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("dialog", { outcome: "chosen", paths: [folder] });
        await page.locator(".welcome button.primary").click();
        await waitRows(page, (n) => n.length === 3, "rows after the scan");

        // The glossary knows no "зонк": the search offers the library's Latin word instead.
        await page.locator(".query-input").fill("зонк");
        const offer = page.locator(".chip.translit", { hasText: "zonk" });
        await offer.waitFor({ timeout: WAIT_MS });
        await offer.locator(".chip-add").click();

        // The chip's own search after the answer already takes the pair from the glossary.
        await page.locator(".chip:not(.translit)", { hasText: "zonk" }).waitFor({ timeout: WAIT_MS });
        await waitRows(page, (n) => n.length === 2 && n.every((x) => x.startsWith("zonk")), "zonk after the pair");
        const stored = await inPage(page, async ({ call }) => (await call("glossary_find", { query: "зонк", limit: 5 })).ok);
        equal(
          stored?.entries?.map((e) => [e.ru, e.en, e.origin]),
          [[["зонк"], ["zonk"], "user"]],
          "the stored pair",
        );
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "in mock mode the voice button puts «дверь машины» into the query and the search runs; a denial shows its settings action, which starts the settings",
    async (page) => {
      const fresh = await startHost({ mock: true });
      try {
        const root = join(fresh.dataDir, "..");
        makeFolders(root, { library: ["дверь машины 01", "дверь дома 02", "ветер 03"] });
        await withLibraries(page, fresh, [join(root, "library")], 3);
        await page.getByRole("button", { name: "Голос", exact: true }).click();
        // The script's final text, 750 ms after the start, becomes the query and is searched.
        await page.waitForFunction(() => document.querySelector(".query-input")?.value === "дверь машины", null, {
          timeout: WAIT_MS,
        });
        await waitRows(page, (n) => n.length === 1 && n[0].startsWith("дверь машины"), "rows of the spoken query");
        await page.locator('.mic[aria-pressed="false"]').waitFor({ timeout: WAIT_MS });
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
      const denied = await startHost({ mock: true, env: { KS_MOCK_SPEECH: "denied" } });
      try {
        await page.goto(denied.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await page.getByRole("button", { name: "Голос", exact: true }).click();
        await messageShown(page, "Нет доступа к распознаванию речи");
        await page.locator(".message-action", { hasText: "Открыть настройки звука" }).click();
        let started = [];
        for (let i = 0; i < 100 && started.length === 0; i++) {
          await page.waitForTimeout(50);
          started = await denied.control("started");
        }
        equal(started, [["pavucontrol"]], "the settings started");
        equal(await page.locator(".query-input").inputValue(), "", "the query after the denial");
      } finally {
        await denied.stop();
      }
    },
  ],
];
