// The info panel's covers.
import { startHost } from "../host.mjs";
import { equal, inPage, WAIT_MS } from "./common.mjs";

export const cases = () => [
  [
    "the cover tile size set with its fader survives a reload",
    async (page) => {
      const fresh = await startHost();
      try {
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        const fader = async () => {
          await page.locator('.info-tab[data-tab="covers"]').click();
          return page.getByRole("slider", { name: "Размер обложек" });
        };
        const slider = await fader();
        await slider.focus();
        await page.keyboard.press("ArrowRight");
        await page.keyboard.press("ArrowRight");
        equal(await slider.getAttribute("aria-valuenow"), "88", "the fader after two steps");
        let stored;
        for (let i = 0; i < 100 && stored !== 88; i++) {
          await page.waitForTimeout(50);
          stored = (await inPage(page, async ({ call }) => (await call("get_settings")).ok))?.coverTileSize;
        }
        equal(stored, 88, "the saved tile size");
        await page.reload();
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        equal(await (await fader()).getAttribute("aria-valuenow"), "88", "the fader after the reload");
      } finally {
        await fresh.stop();
      }
    },
  ],
];
