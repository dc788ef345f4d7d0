import { describe, expect, it } from "vitest";
import { exactFrameRate, frameLabel, rulerStep, rulerTicks, timeLabel } from "./ruler";

const S = 48000;

// What a row expects: the step in samples, the first labels, and the minor divisions drawn
// between two labelled ticks (1: none).
describe("ruler steps", () => {
  it.each([
    // 1 s is 17 px apart; 2 s are 33 px, less than a 4-character label needs (34 px).
    ["a minute at 1000 px", 0, 60 * S, 1000, null, 5 * S, ["0:00", "0:05"], 5],
    // 2 samples would be 24 px apart: the 28 px rule alone turns it down.
    ["50 samples at 600 px", 0, 50, 600, null, 5, ["0", "5"], 5],
    // 0.05 s are 50 px, short of "0:00.05"'s 52 px; 0.1 s labels with one decimal.
    ["a second at 1000 px", 0, S, 1000, null, 0.1 * S, ["0:00.0", "0:00.1"], 5],
    // A step of 0.2 s: its leading 2 divides it in two.
    ["two seconds at 700 px", 0, 2 * S, 700, null, 0.2 * S, ["0:00.0", "0:00.2"], 2],
    ["ten seconds after an hour", 3600 * S, 3610 * S, 1000, null, S, ["1:00:00", "1:00:01"], 5],
    // Below a millisecond the labels count samples.
    ["ten milliseconds", 0, 480, 800, null, 20, ["0", "20"], 2],
    ["fifty milliseconds", 0, 2400, 800, null, 0.005 * S, ["0:00.000", "0:00.005"], 5],
    // 25 fps: one frame is 40 px, short of "0:00:24"; two frames divide into two.
    ["a second of 25 fps frames", 0, S, 1000, 25, 2 * 1920, ["0:00:00", "0:00:02"], 2],
    ["a minute of 29.97 fps frames", 0, 60 * S, 1000, 29.97, 150 * 1601.6, ["0:00:00", "0:05:00"], 5],
    ["a few 24 fps frames", 0, 4 * 2000, 1000, 24, 2000, ["0:00:00", "0:00:01"], 1],
    // Nothing fits a day in 100 px: the coarsest step, too close for minor ticks.
    ["a day in 100 px", 0, 24 * 3600 * S, 100, null, 3600 * S, ["0:00", "1:00:00"], 1],
  ])("%s", (_, from, to, width, fps, step, labels, parts) => {
    const view = { from, to, width };
    expect(rulerStep(view, S, fps).step).toBeCloseTo(step, 6);
    const ticks = rulerTicks(view, S, fps);
    const labelled = ticks.flatMap((t, i) => (t.label === null ? [] : [i]));
    expect(labelled.slice(0, 2).map((i) => ticks[i].label)).toEqual(labels);
    expect(labelled[1] - labelled[0]).toBe(parts);
  });

  it("places frame ticks at the exact rate", () => {
    const ticks = rulerTicks({ from: 0, to: 60 * S, width: 1000 }, S, 29.97).filter((t) => t.label !== null);
    expect(ticks[1].x).toBeCloseTo((150 * S * 1001) / 30000 / (60 * S / 1000), 9);
    expect(ticks.at(-1)!.label).toBe("0:55:00");
  });

  it.each([
    [29.97, 30000 / 1001],
    [23.976, 24000 / 1001],
    [59.94, 60000 / 1001],
    [29.9701, 30000 / 1001],
    [24, 24],
    [25, 25],
    [29.9, 29.9],
    [47.96, 47.96],
  ])("%f fps counts as %f", (fps, exact) => {
    expect(exactFrameRate(fps)).toBe(exact);
  });

  it.each([
    [65.25, 2, "1:05.25"],
    [3725.5, 1, "1:02:05.5"],
    [59.96, 1, "1:00.0"],
  ])("%f s with %i decimals reads %s", (s, d, text) => {
    expect(timeLabel(s, d)).toBe(text);
  });

  it("counts frames in timecode seconds", () => {
    expect([frameLabel(29, 30), frameLabel(30, 30), frameLabel(3600 * 25 + 26, 25)]).toEqual(["0:00:29", "0:01:00", "1:00:01:01"]);
  });
});
