import { describe, expect, it } from "vitest";
import type { WindowFrame } from "./frames";
import { addLevel, clampView, levelFits, MAX_COLUMNS, normaliseSelection, wholeView, windowRequest, zoomAbout } from "./view";

const level = (fromFrame: number, toFrame: number, columns: number, frames = 1_000_000): WindowFrame =>
  ({ meta: { fromFrame, toFrame, columns, frames } }) as WindowFrame;

describe("views", () => {
  it.each([
    [{ from: 0, to: 1000, width: 100 }, 10, { from: 0, to: 10, width: 100 }],
    [{ from: 3, to: 5, width: 100 }, 10, { from: 0, to: 10, width: 100 }],
    [{ from: 900, to: 902, width: 50 }, 1000, { from: 900, to: 916, width: 50 }],
    [{ from: 995, to: 997, width: 50 }, 1000, { from: 984, to: 1000, width: 50 }],
    [{ from: -40.4, to: 59.6, width: 50 }, 1000, { from: 0, to: 100, width: 50 }],
    [{ from: 10, to: 20, width: 50 }, 0, { from: 0, to: 1, width: 50 }],
  ])("clamps %j within %i samples to %j", (view, d, want) => {
    expect(clampView(view, d)).toEqual(want);
  });

  it("a 10-sample sound shows 10 samples, and zooming in further keeps 10", () => {
    const view = wholeView(10, 800);
    expect(view).toEqual({ from: 0, to: 10, width: 800 });
    expect(zoomAbout(5, 400, 800, 2, 10)).toEqual({ from: 0, to: 10, width: 800 });
  });

  it.each([
    [500, 0, 1000, 200, 100_000, { from: 500, to: 700 }],
    [500, 1000, 1000, 200, 100_000, { from: 300, to: 500 }],
    [50, 500, 1000, 4, 100_000, { from: 42, to: 58 }],
    [50, 500, 1000, 99_998, 100_000, { from: 0, to: 100_000 }],
  ])("zooming about %i at x %i of %i to %i samples gives %j", (anchor, x, width, span, d, want) => {
    expect(zoomAbout(anchor, x, width, span, d)).toMatchObject(want);
  });

  it.each([
    [{ start: 80, end: 20, sync: 5 }, 100, { start: 20, end: 80, sync: 20 }],
    [{ start: -5, end: 500, sync: 300.6 }, 100, { start: 0, end: 100, sync: 100 }],
    [{ start: 10.4, end: 10.6, sync: 11 }, 100, { start: 10, end: 11, sync: 11 }],
  ])("normalises %j against %i to %j", (sel, d, want) => {
    expect(normaliseSelection(sel, d)).toEqual(want);
  });
});

describe("levels", () => {
  // A view of 1000 samples over 100 px (10 per pixel) from 10,000; widened: 9,750 to 11,250.
  const view = { from: 10_000, to: 11_000, width: 100 };
  it.each([
    ["at 0.7 of the resolution", level(9_750, 11_250, 214.2857), true],
    ["at 1.25", level(9_750, 11_250, 120), true],
    ["beyond 0.7", level(9_750, 11_250, 215), false],
    ["beyond 1.25", level(9_750, 11_250, 119), false],
    ["short of the quarter span before", level(9_751, 11_250, 150), false],
    ["short of the quarter span after", level(9_750, 11_249, 150), false],
  ])("a level %s fits: %s", (_what, l, fits) => {
    expect(levelFits(l.meta, view, 1_000_000)).toBe(fits);
  });

  it("a level near the file's start needs to cover only what lies inside the file", () => {
    expect(levelFits(level(0, 1_250, 125).meta, { from: 0, to: 1000, width: 100 }, 1_000_000)).toBe(true);
  });

  it.each([
    [{ from: 0, to: 48_000, width: 800 }, 48_000],
    [{ from: 100_000, to: 100_400, width: 800 }, 10_000_000],
    [{ from: 0, to: 10_000_000, width: 20_000 }, 10_000_000],
    [{ from: 5_000, to: 5_016, width: 8_000 }, 1_000_000],
  ])("a request for %j asks for at most 8192 columns, covering the view", (v, d) => {
    const r = windowRequest(v, d);
    expect(r.columns).toBeGreaterThanOrEqual(1);
    expect(r.columns).toBeLessThanOrEqual(MAX_COLUMNS);
    expect(r.fromFrame).toBeLessThanOrEqual(v.from);
    expect(r.toFrame).toBeGreaterThanOrEqual(Math.min(d, v.to));
  });

  it("a request widens the view by up to one span each side at its resolution", () => {
    expect(windowRequest({ from: 10_000, to: 11_000, width: 100 }, 1_000_000)).toEqual({ fromFrame: 9_000, toFrame: 12_000, columns: 300 });
  });

  it("an eleventh frame evicts the oldest partial level, never the whole-file one", () => {
    const whole = level(0, 1_000_000, 1000);
    let levels = [whole];
    for (let i = 1; i <= 9; ++i) levels = addLevel(levels, level(i * 10_000, i * 10_000 + 5_000, 100 * i));
    expect(levels).toHaveLength(10);
    const oldestPartial = levels[1];
    const eleventh = level(500_000, 600_000, 777);
    levels = addLevel(levels, eleventh);
    expect(levels).toHaveLength(10);
    expect(levels).toContain(whole);
    expect(levels).not.toContain(oldestPartial);
    expect(levels.at(-1)).toBe(eleventh);
  });

  it("ten whole-file levels keep all and the new one", () => {
    let levels: WindowFrame[] = [];
    for (let i = 1; i <= 11; ++i) levels = addLevel(levels, level(0, 1_000_000, 100 * i));
    expect(levels).toHaveLength(11);
  });

  it("a frame replaces the levels of its resolution that lie inside it, not those beyond it", () => {
    const inside = level(1_000, 2_000, 100);
    const beyond = level(1_000, 9_000, 800);
    const other = level(1_000, 2_000, 50);
    const wider = level(0, 5_000, 500);
    expect(addLevel([inside, beyond, other], wider)).toEqual([beyond, other, wider]);
  });
});
