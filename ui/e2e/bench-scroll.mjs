// Scroll measurement: the results table over 10,000 rows beside the same virtual list with plain
// one-line cells, scrolled at a steady speed in headless Chromium; prints the frame times of
// both and their ratio. Not a pass/fail check: run it with `node e2e/bench-scroll.mjs [rounds]`.
// The two lists take turns, one page each a round (3 rounds unless given), so a busy moment of
// the machine weighs on both; the summary gives the median round and the worst one.
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";
import { serveBenchPage } from "./bench-serve.mjs";
import { BROWSER } from "./browser.mjs";

const FRAMES = 600;
const PX_PER_FRAME = 40;
const ROUNDS = Math.max(1, Number(process.argv[2] ?? 3) || 3);

if (!existsSync(BROWSER)) {
  console.log(`scroll measurement skipped: ${BROWSER} is missing`);
  process.exit(77);
}

const served = await serveBenchPage("index.html");
const base = served.base;

// Scrolls by a fixed step every animation frame and records the time between frames.
async function measure(browser, list) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(`${base}?list=${list}`);
  await page.locator(".tr").first().waitFor();
  const times = await page.evaluate(
    ({ frames, step }) =>
      new Promise((resolve) => {
        const el = document.querySelector(".table-body");
        const gaps = [];
        let last = performance.now();
        let n = 0;
        const tick = (now) => {
          gaps.push(now - last);
          last = now;
          el.scrollTop += step;
          if (++n < frames) requestAnimationFrame(tick);
          else resolve(gaps.slice(10));
        };
        requestAnimationFrame(tick);
      }),
    { frames: FRAMES, step: PX_PER_FRAME },
  );
  await page.close();
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { mean: times.reduce((a, b) => a + b, 0) / times.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

// Without the frame-rate cap a frame lasts as long as its work, not the display's 16.7 ms.
const browser = await chromium.launch({
  executablePath: BROWSER,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu-vsync", "--disable-frame-rate-limit"],
});
try {
  const f = (v) => v.toFixed(2).padStart(7);
  const line = (label, m) => console.log(`${label.padEnd(36)}${f(m.mean)}${f(m.p50)}${f(m.p95)}${f(m.max)}`);
  console.log(`frame times over ${FRAMES} frames at ${PX_PER_FRAME} px a frame (ms): mean    p50    p95    max`);
  const rounds = [];
  for (let r = 1; r <= ROUNDS; ++r) {
    const plain = await measure(browser, "plain");
    const table = await measure(browser, "table");
    line(`${r}: plain virtual list`, plain);
    line(`${r}: results table, 10,000 rows`, table);
    rounds.push({ plain, table, mean: table.mean / plain.mean, p95: table.p95 / plain.p95 });
    console.log(`${r}: ratio of means ${rounds[r - 1].mean.toFixed(2)}, of p95 ${rounds[r - 1].p95.toFixed(2)}`);
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const worst = (values) => Math.max(...values);
  console.log(
    `over ${ROUNDS} rounds: ratio of means median ${median(rounds.map((x) => x.mean)).toFixed(2)}, worst ` +
      `${worst(rounds.map((x) => x.mean)).toFixed(2)}; table mean worst ${worst(rounds.map((x) => x.table.mean)).toFixed(2)} ms, ` +
      `p95 worst ${worst(rounds.map((x) => x.table.p95)).toFixed(2)} ms, max ${worst(rounds.map((x) => x.table.max)).toFixed(2)} ms`,
  );
} finally {
  await browser.close();
  await served.close();
}
