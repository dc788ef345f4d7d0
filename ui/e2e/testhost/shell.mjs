// The page's frame: its start on the host, the contract banner, start-up errors, and its layout at
// the window sizes users have.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { startHost } from "../host.mjs";
import { equal, errorNotices, expectText, inPage, WAIT_MS, withLibraries } from "./common.mjs";

// Silent files made with sox for the layout checks: `count` short mono ones, a long stereo one
// and a six-channel one, so that rows and sounds of each shape are there to choose.
function makeShapes(dir, count) {
  mkdirSync(dir, { recursive: true });
  const shapes = [
    ...Array.from({ length: count }, (_, i) => [`mono-${String(i + 1).padStart(2, "0")}`, 1, 0.2]),
    ["long-stereo", 2, 3],
    ["six-channel", 6, 1],
  ];
  for (const [name, channels, seconds] of shapes) {
    const file = join(dir, `${name}.wav`);
    const made = spawnSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", String(channels), file, "trim", "0", String(seconds)]);
    if (made.status !== 0) throw new Error(`sox could not make ${file}: ${made.stderr}`);
  }
  return shapes.length;
}

// In the page: the results' rows wholly in view under the header and above a bar drawn over
// them, the sorted header's cell and mark, and, scrolled to the end, how far the last row's
// bottom lies above the bar's top (negative: under it).
function tableLayout() {
  const body = document.querySelector(".table-body");
  const b = body.getBoundingClientRect();
  const header = document.querySelector(".table-header").getBoundingClientRect();
  const overlay = body.offsetHeight - body.clientHeight <= 0;
  const bar = overlay && body.scrollWidth > body.clientWidth ? 21 : 0;
  const bottom = b.top + body.clientHeight - bar;
  const whole = [...document.querySelectorAll(".table-rows .tr")].filter((r) => {
    const x = r.getBoundingClientRect();
    return x.top >= header.bottom - 0.5 && x.bottom <= bottom + 0.5;
  }).length;
  const th = document.querySelector('.th[data-col="channels"]');
  const mark = th.querySelector(".th-sort")?.getBoundingClientRect();
  const inner = th.getBoundingClientRect().left + th.clientWidth - parseFloat(getComputedStyle(th).paddingRight);
  body.scrollTop = body.scrollHeight;
  const last = [...document.querySelectorAll(".table-rows .tr")].reduce((m, r) => Math.max(m, r.getBoundingClientRect().bottom), 0);
  return { whole, markCut: !mark || mark.width === 0 || mark.right > inner + 0.5, lastClear: Math.round(bottom - last) };
}

// In the page: where the spot row's controls and the gain field are, to the pixel.
function spotPlaces() {
  const at = (s) => {
    const r = document.querySelector(s)?.getBoundingClientRect();
    return r ? [Math.round(r.left), Math.round(r.top), Math.round(r.width)] : null;
  };
  const panel = document.querySelector(".area-preview").getBoundingClientRect().top;
  const places = {};
  for (const s of [".spot-handles", ".spot-check", ".spot-fades", ".spot-placement", ".spot-export", ".spot-sync", ".spot-modes", ".spot-button", ".spot-readouts", ".tr-gain-field", ".tr-gain .fader"]) {
    const p = at(s);
    places[s] = p && [p[0], p[1] - Math.round(panel), p[2]];
  }
  return places;
}

// In the page: the controls that must be in reach without scrolling, each with its box and
// whether the point at its middle is the control itself (nothing covers it, no scroller hides it).
function controlsInReach() {
  const scrolled = [...document.querySelectorAll("*")].filter((e) => e.scrollTop > 0).map((e) => e.className);
  const controls = {};
  for (const s of [".tr-play", ".spot-button"]) {
    const e = document.querySelector(s);
    if (!e) {
      controls[s] = null;
      continue;
    }
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    controls[s] = {
      box: [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)],
      inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && r.height > 0,
      shown: hit !== null && (hit === e || e.contains(hit)),
    };
  }
  return { scrolled, controls, scrollY };
}

async function expectControlsInReach(page, where) {
  const seen = await page.evaluate(controlsInReach);
  const bad = Object.entries(seen.controls).filter(([, c]) => !c || !c.inside || !c.shown);
  if (bad.length || seen.scrollY !== 0) throw new Error(`${where}: Play and Spot are not in reach without scrolling: ${JSON.stringify(seen)}`);
}

export const cases = (host) => [
  [
    "the page starts on the host: no banner, no error notice, Pro Tools closed is a DAW state",
    async (page) => {
      // A host of its own: the shared one has heard the files dropped on its page before.
      const fresh = await startHost();
      try {
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        if ((await page.locator(".skew-versions").count()) !== 0) throw new Error("a banner on the same contract");
        equal(await errorNotices(page), [], "error notices of the start-up");
        // Without KS_MOCK the host has the live adapter, and nothing answers on the PTSL port here.
        const daw = await inPage(page, async ({ call }) => await call("get_daw_state"));
        equal([daw.ok?.link, JSON.parse(daw.ok?.error ?? "{}").code], ["disconnected", "daw.notRunning"], "DAW state");
        // The playback controller opened the host's output at the start: it runs, silent.
        let audio = await fresh.control("audio");
        for (let i = 0; i < 100 && audio.frames === 0; i++) {
          await new Promise((r) => setTimeout(r, 50));
          audio = await fresh.control("audio");
        }
        if (!(audio.frames > 0)) throw new Error(`the host's output never ran: ${JSON.stringify(audio)}`);
        equal([audio.playing, audio.peak], [false, 0], "silent output");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the page shows the banner when the host reports contract 20",
    async (page) => {
      await host.control("contract", { version: 20 });
      try {
        await page.goto(host.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await expectText(page, ".skew-versions", "страница 21, программа 20");
      } finally {
        await host.control("contract", { version: 21 });
      }
    },
  ],
  [
    "the page shows a start-up error line by line",
    async (page) => {
      // Unreadable settings and an index that cannot be opened: two lines of start-up error.
      const broken = await startHost({
        prepare: (dir) => {
          writeFileSync(join(dir, "settings.json"), "{not json");
          mkdirSync(join(dir, "library.db"));
        },
      });
      try {
        await page.goto(broken.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await page.locator(".message-line").click();
        const rows = await page.locator(".message-log-row .message-text").allTextContents();
        // Newest first; a command that fails on the missing index may add a line above them.
        equal(rows.slice(-2), [`Не удалось открыть индекс в ${broken.dataDir}. Перезапустите Kestrun`, "Настройки не прочитались — взяты обычные"], "log rows");
      } finally {
        await broken.stop();
      }
    },
  ],
  [
    "at 960×600 and 1280×800 in both languages: ten rows, the sorted Channels arrow, the last row clear of the bar, the spot row still, Play and Spot in reach even with the wave dragged taller",
    async (page) => {
      for (const language of ["ru", "en"]) {
        const fresh = await startHost({ mock: true, env: { LANGUAGE: language } });
        try {
          const dir = join(dirname(dirname(fresh.sounds[0])), "shapes");
          const count = makeShapes(dir, 14);
          await page.setViewportSize({ width: 960, height: 600 });
          await withLibraries(page, fresh, [dir], count);
          const title = await page.evaluate(() => {
            const e = document.querySelector(".side-external .side-title");
            return { text: e.textContent, cut: e.scrollWidth > e.clientWidth, tall: e.getBoundingClientRect().height > 1.5 * (parseFloat(getComputedStyle(e).lineHeight) || 14) };
          });
          if (title.cut || title.tall) throw new Error(`${language}: the sidebar's “${title.text}” does not fit: ${JSON.stringify(title)}`);
          await page.locator('.th[data-col="channels"]').click();
          await page.locator('.th[data-col="channels"] .th-sort').waitFor({ timeout: WAIT_MS });
          for (const [width, height] of [
            [960, 600],
            [1280, 800],
          ]) {
            const where = `${language} ${width}×${height}`;
            await page.setViewportSize({ width, height });
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            const table = await page.evaluate(tableLayout);
            if (table.whole < 10) throw new Error(`${where}: ${table.whole} whole rows show`);
            if (table.markCut) throw new Error(`${where}: the Channels header's sort mark is cut off`);
            if (table.lastClear < 0) throw new Error(`${where}: the last row is ${-table.lastClear} px under the bar`);
            let first = null;
            let title = null;
            for (const [name, channels] of [
              ["long-stereo", 2],
              ["mono-03", 0],
              ["six-channel", 6],
            ]) {
              await page.locator(".table-rows .tr", { hasText: name }).click();
              await page.waitForFunction(
                ([want, before]) =>
                  document.querySelectorAll(".tr-channel").length === want &&
                  document.querySelector(".spot-readouts")?.getAttribute("title") !== before,
                [channels, title],
                { timeout: WAIT_MS },
              );
              title = await page.locator(".spot-readouts").getAttribute("title");
              const places = await page.evaluate(spotPlaces);
              if (first === null) first = places;
              else equal(places, first, `${where}: the spot row's places with ${name}`);
              // In English at 960×600 neither was on screen: the list and the wave took the height.
              await expectControlsInReach(page, `${where} with ${name}`);
            }
            // Dragging the wave taller once pushed the controls out; the wave gives way instead.
            const splitter = await page.locator(".wave-splitter").boundingBox({ timeout: WAIT_MS });
            await page.mouse.move(splitter.x + 40, splitter.y + splitter.height / 2);
            await page.mouse.down();
            await page.mouse.move(splitter.x + 40, splitter.y - 500, { steps: 5 });
            await page.mouse.up();
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            await expectControlsInReach(page, `${where} with the wave dragged taller`);
            await page.locator(".table-body").evaluate((e) => e.scrollTo(0, 0));
            const tall = await page.evaluate(tableLayout);
            if (tall.whole < 10) throw new Error(`${where}: ${tall.whole} whole rows show with the wave dragged taller`);
            await page.locator(".wave-splitter").dblclick();
          }
          const joy = await page.context().newPage();
          await joy.setViewportSize({ width: 184, height: 284 });
          await joy.goto(`${fresh.url}&window=joystick`);
          await joy.locator(".after-spot-button").first().waitFor({ timeout: WAIT_MS });
          const buttons = await joy.evaluate(() =>
            [...document.querySelectorAll(".after-spot-button")].map((b) => {
              const r = b.getBoundingClientRect();
              const line = parseFloat(getComputedStyle(b).lineHeight) || 16;
              return { text: b.textContent, cut: b.scrollWidth > b.clientWidth, lines: Math.round((b.clientHeight - 4) / line), inside: r.right <= innerWidth && r.bottom <= innerHeight };
            }),
          );
          for (const b of buttons)
            if (b.cut || b.lines > 1 || !b.inside) throw new Error(`${language}: the joystick's “${b.text}” does not fit: ${JSON.stringify(b)}`);
          await joy.close();
        } finally {
          await fresh.stop();
        }
      }
    },
  ],
];
