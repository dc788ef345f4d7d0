// Wave measurement in headless Chromium, for a one-hour stereo sound shown 1600 × 148 CSS pixels
// at a pixel ratio of 2. Prints (1) the time of a full redraw of the wave area's picture beside
// a baseline that fills one bar per pixel column on the same canvas, and their ratio (target: at
// most 3), also with the cached pictures dropped and painted again; and (2) the frames while the
// wheel zooms in by 60 steps, one a frame, until the view rests (target: every frame under 16 ms),
// after one step in and out to warm the page up: each frame's main-thread time (from the frame's
// start until its drawing, layout, paint and commit are done, with any earlier work that delayed
// its start), the time from frame to frame and the renderer's own draws. Frames are paced at
// 60 Hz as in the program's window: the page can keep that pace while single frames overrun, so
// the main-thread time is what the target is read from; unpaced, an idle page's frames alone
// already vary from 17 to 20 ms. Not a pass/fail check: run it with
// `node e2e/bench-wave.mjs [rounds]` (5 rounds unless given).
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";
import { serveBenchPage } from "./bench-serve.mjs";
import { BROWSER } from "./browser.mjs";

const REDRAWS = 40;
const STEPS = 60;
const ROUNDS = Math.max(1, Number(process.argv[2] ?? 5) || 5);

if (!existsSync(BROWSER)) {
  console.log(`wave measurement skipped: ${BROWSER} is missing`);
  process.exit(77);
}

const served = await serveBenchPage("wave.html");
const base = served.base;

const sorted = (v) => [...v].sort((a, b) => a - b);
const median = (v) => sorted(v)[Math.floor(v.length / 2)];
const quantile = (v, q) => sorted(v)[Math.min(v.length - 1, Math.floor(q * v.length))];
const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
const f = (v) => v.toFixed(2).padStart(7);

async function open(browser, run) {
  const page = await browser.newPage({ viewport: { width: 1700, height: 400 }, deviceScaleFactor: 2 });
  await page.goto(`${base}?run=${run}`);
  await page.waitForFunction(() => globalThis.__bench?.ready === true);
  return page;
}

const browser = await chromium.launch({ executablePath: BROWSER, headless: true, args: ["--no-sandbox"] });
try {
  console.log(`full redraws of a one-hour stereo sound at 1600 × 148 px, ratio 2, ${REDRAWS} a round (ms): median    p95`);
  const page = await open(browser, "static");
  const ratios = [];
  const colds = [];
  for (let r = 1; r <= ROUNDS; ++r) {
    // The pictures are built first (the cold redraws of the round before dropped them), and the
    // warm-up draws are left out.
    await page.evaluate(() => __bench.warm());
    const ours = (await page.evaluate((n) => __bench.redraw(n), REDRAWS + 2)).slice(2);
    const plain = (await page.evaluate((n) => __bench.baseline(n), REDRAWS + 2)).slice(2);
    const cold = await page.evaluate((n) => __bench.cold(n), 10);
    console.log(`${r}: wave area                           ${f(median(ours))}${f(quantile(ours, 0.95))}`);
    console.log(`${r}: baseline, one bar a pixel column    ${f(median(plain))}${f(quantile(plain, 0.95))}`);
    console.log(`${r}: wave area, painting its pictures    ${f(median(cold))}${f(quantile(cold, 0.95))}`);
    ratios.push(median(ours) / median(plain));
    colds.push(median(cold) / median(plain));
  }
  await page.close();
  const highest = Math.max(...ratios);
  console.log(
    `over ${ROUNDS} rounds: ratio to the baseline median ${median(ratios).toFixed(2)}, worst ${highest.toFixed(2)} ` +
      `(target at most 3: ${highest <= 3 ? "met" : "missed"}); painting the pictures median ${median(colds).toFixed(2)}`,
  );

  console.log(`frames while zooming in by ${STEPS} wheel steps, one a frame, until the view rests (ms): mean    p95    max`);
  const worst = { gap: 0, draw: 0, long: 0, busy: 0, missed: 0 };
  let longFrames = 0;
  for (let r = 1; r <= ROUNDS; ++r) {
    const zoom = await open(browser, "zoom");
    // One step in and one out first, as an editor's page has zoomed before: a fresh page's first
    // motion runs its code before the engine has compiled it and makes the canvases' buffers.
    await zoom.evaluate(() => __bench.zoom(1, -100));
    await zoom.evaluate(() => __bench.zoom(1, 100));
    await zoom.evaluate(() => __bench.forget());
    const { gaps, busy, draws, view, levels, asked, from } = await zoom.evaluate((n) => __bench.zoom(n), STEPS);
    await zoom.close();
    const long = busy.filter((b) => b >= 16).length;
    // A frame the page could not show at its vsync: a gap of two frames.
    const missed = gaps.filter((g) => g > 25).length;
    console.log(`${r}: ${gaps.length} frames, ${asked} windows asked, ${levels} kept, span ${from.to - from.from} samples at the start, ${view.to - view.from} at the end`);
    console.log(`${r}: main-thread time, ${String(long).padStart(3)} of 16 ms or more ${f(mean(busy))}${f(quantile(busy, 0.95))}${f(Math.max(...busy))}`);
    console.log(`${r}: frame to frame, ${String(missed).padStart(3)} vsyncs missed     ${f(mean(gaps))}${f(quantile(gaps, 0.95))}${f(Math.max(...gaps))}`);
    console.log(`${r}: the renderer's draws (${String(draws.length).padStart(3)})             ${f(mean(draws))}${f(quantile(draws, 0.95))}${f(Math.max(...draws))}`);
    worst.gap = Math.max(worst.gap, ...gaps);
    worst.busy = Math.max(worst.busy, ...busy);
    worst.draw = Math.max(worst.draw, ...draws);
    worst.long = Math.max(worst.long, long);
    worst.missed = Math.max(worst.missed, missed);
    longFrames += long;
  }
  console.log(
    `over ${ROUNDS} rounds: ${longFrames} frames of 16 ms or more (at most ${worst.long} in a round), longest ${worst.busy.toFixed(2)} ms; ` +
      `at most ${worst.missed} vsyncs missed in a round, longest gap ${worst.gap.toFixed(2)} ms; longest draw ${worst.draw.toFixed(2)} ms ` +
      `(target every frame under 16: ${longFrames === 0 ? "met" : "missed"})`,
  );
} finally {
  await browser.close();
  await served.close();
}
