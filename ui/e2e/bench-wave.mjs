// Wave measurement in headless Chromium, for a one-hour stereo sound shown 1600 × 148 CSS pixels
// at a pixel ratio of 2. Prints (1) the time of a full redraw of the wave area's picture beside
// a baseline that fills one bar per pixel column on the same canvas, and their ratio (target: at
// most 3), also with the cached pictures dropped and painted again; and (2) the frame times while the wheel zooms
// in by 60 steps, one a frame, until the view rests (target: every frame under 16 ms), with the
// renderer's own draws among them, after one step in and out to warm the page up. Headless Chromium paces frames at 60 Hz here, so a frame
// that took longer than its 16.7 ms shows as a gap of two. Not a pass/fail check: run it with
// `node e2e/bench-wave.mjs [rounds]` (5 rounds unless given).
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";
import { serveBenchPage } from "./bench-serve.mjs";

const BROWSER = "/usr/bin/chromium";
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

// Without the frame-rate cap a frame lasts as long as its work, not the display's 16.7 ms.
const browser = await chromium.launch({
  executablePath: BROWSER,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu-vsync", "--disable-frame-rate-limit"],
});
try {
  console.log(`full redraws of a one-hour stereo sound at 1600 × 148 px, ratio 2, ${REDRAWS} a round (ms): median    p95`);
  const page = await open(browser, "static");
  const ratios = [];
  const colds = [];
  for (let r = 1; r <= ROUNDS; ++r) {
    // Warm-up draws are left out: the first builds the cached pictures.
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
  const worst = { gap: 0, draw: 0, long: 0 };
  for (let r = 1; r <= ROUNDS; ++r) {
    const zoom = await open(browser, "zoom");
    // One step in and one out first, as an editor's page has zoomed before: a fresh page's first
    // motion runs its code before the engine has compiled it and makes the canvases' buffers.
    await zoom.evaluate(() => __bench.zoom(1, -100));
    await zoom.evaluate(() => __bench.zoom(1, 100));
    await zoom.evaluate(() => __bench.forget());
    const { gaps, draws, view, levels, asked, from } = await zoom.evaluate((n) => __bench.zoom(n), STEPS);
    await zoom.close();
    // Longer than one 60 Hz frame, with a little room for the clock's jitter.
    const long = gaps.filter((g) => g > 18).length;
    console.log(`${r}: ${gaps.length} frames, ${asked} windows asked, ${levels} kept, span ${from.to - from.from} samples at the start, ${view.to - view.from} at the end`);
    console.log(`${r}: frame to frame, ${String(long).padStart(3)} longer than 16.7 ms  ${f(mean(gaps))}${f(quantile(gaps, 0.95))}${f(Math.max(...gaps))}`);
    console.log(`${r}: the renderer's draws (${String(draws.length).padStart(3)})             ${f(mean(draws))}${f(quantile(draws, 0.95))}${f(Math.max(...draws))}`);
    worst.gap = Math.max(worst.gap, ...gaps);
    worst.draw = Math.max(worst.draw, ...draws);
    worst.long = Math.max(worst.long, long);
  }
  console.log(
    `over ${ROUNDS} rounds: at most ${worst.long} frames longer than 16.7 ms in a round, longest ${worst.gap.toFixed(2)} ms; ` +
      `longest draw ${worst.draw.toFixed(2)} ms (target every frame under 16: ${worst.long === 0 ? "met" : "missed"})`,
  );
} finally {
  await browser.close();
  await served.close();
}
