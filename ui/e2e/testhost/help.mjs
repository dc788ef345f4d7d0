// The help viewer: its places, its copy-log button and its size.
import { startHost } from "../host.mjs";
import { equal, messageShown, WAIT_MS } from "./common.mjs";

// The help's shown chapter and, when one is highlighted in its menu, the current section.
async function helpPlace(page, chapter, section) {
  await page.locator(`.help-chapter[data-chapter="${chapter}"]`).waitFor({ timeout: WAIT_MS });
  if (section) await page.locator(`.help-menu-section.current[data-section="${section}"]`).waitFor({ timeout: WAIT_MS });
}

// How far below the top of the help's content area a section's heading lies, in pixels.
// A short chapter cannot bring a late section to the top: then the content is scrolled to its end.
const headingOffset = (page, anchor) =>
  page.evaluate((anchor) => {
    const content = document.querySelector(".help-content");
    const top = document.querySelector(`section[data-anchor="${anchor}"] > h2`).getBoundingClientRect().top;
    const atEnd = content.scrollTop > 0 && Math.abs(content.scrollTop + content.clientHeight - content.scrollHeight) <= 1;
    return { offset: top - content.getBoundingClientRect().top, atEnd };
  }, anchor);

export const cases = (host) => [
  [
    "the help opens at the start; a link to the global keys pushes the place, Back returns; a ? button opens its section; Escape clears the search, then closes",
    async (page) => {
      await page.goto(host.url);
      await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
      await page.locator(".header-help").click();
      await helpPlace(page, "start");
      await page.locator(".help-back[disabled]").waitFor({ timeout: WAIT_MS });
      await page.locator('.help-chapter a[href="#keyboard#global"]').first().click();
      await helpPlace(page, "keyboard", "global");
      const { offset, atEnd } = await headingOffset(page, "global");
      if (Math.abs(offset) > 30 && !atEnd) throw new Error(`the global keys' heading is ${offset} px from the top`);
      await page.locator(".help-back:not([disabled])").click();
      await helpPlace(page, "start");
      await page.locator(".help-back[disabled]").waitFor({ timeout: WAIT_MS });
      await page.locator(".help-search").fill("клавиш");
      await page.locator(".help-hit").first().waitFor({ timeout: WAIT_MS });
      await page.keyboard.press("Escape");
      equal(await page.locator(".help-search").inputValue(), "", "the search after Escape");
      await helpPlace(page, "start");
      await page.keyboard.press("Escape");
      await page.locator(".help-dialog").waitFor({ state: "detached", timeout: WAIT_MS });
      await page.locator('.help-button[data-topic="search"]').click();
      await helpPlace(page, "search", "syntax");
      await page.keyboard.press("Escape");
      await page.locator(".help-dialog").waitFor({ state: "detached", timeout: WAIT_MS });
    },
  ],
  [
    "the help's copy-log button puts the support report on the host's clipboard and says how many lines",
    async (page) => {
      const fresh = await startHost();
      try {
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await page.locator(".header-help").click();
        await page.locator('.help-menu-chapter[data-chapter="about"]').click();
        await helpPlace(page, "about");
        await page.locator(".help-copy-log").click();
        await messageShown(page, "Журнал скопирован (");
        const lines = Number(/\((\d+) строк/.exec(await page.locator(".message-line .message-text").textContent())?.[1]);
        const copied = await fresh.control("clipboard");
        if (typeof copied !== "string" || copied === "") throw new Error(`the clipboard holds ${JSON.stringify(copied)}`);
        // The report names how many log lines it holds: the count the page shows.
        equal(Number(/\((\d+)\) —\n/.exec(copied)?.[1]), lines, "the log lines of the report");
        if (!copied.startsWith("Kestrun ")) throw new Error(`the clipboard holds ${JSON.stringify(copied.slice(0, 80))}`);
        if ((await page.locator(".help-open-logs[disabled]").count()) !== 0) throw new Error("the logs folder is disabled on the host");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the help is 1020 px wide at most, 94 % of the window's width and 82 % of its height at most",
    async (page) => {
      await page.goto(host.url);
      await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
      for (const [width, height, want] of [
        [1920, 1080, [1020, 760]],
        [1280, 800, [1020, 656]],
        [960, 600, [902, 492]],
      ]) {
        await page.setViewportSize({ width, height });
        await page.locator(".header-help").click();
        const box = await page.locator(".help-dialog").boundingBox({ timeout: WAIT_MS });
        equal([Math.floor(box.width), Math.floor(box.height)], want, `the help at ${width}×${height}`);
        await page.keyboard.press("Escape");
        await page.locator(".help-dialog").waitFor({ state: "detached", timeout: WAIT_MS });
      }
    },
  ],
];
