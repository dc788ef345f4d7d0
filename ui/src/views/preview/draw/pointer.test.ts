import { describe, expect, it } from "vitest";
import { clampPreviewHeight, grabbedEdge } from "./pointer";

describe("grabbing a selection edge", () => {
  // 10 samples a pixel: the selection [200, 600] has its edges at x 20 and 60; 100 px high.
  const view = { from: 0, to: 1000, width: 100 };
  const sel = { start: 200, end: 600, sync: 200 };
  it.each([
    [25, 5, sel, "start"],
    [14, 95, sel, "start"],
    [66, 90, sel, "end"],
    [27, 5, sel, null], // 7 px away
    [20, 50, sel, null], // the middle band grabs nothing
    [20, 5, { start: 200, end: 200, sync: 200 }, null], // an empty selection has no edges
    // Edges 2 px apart: the nearer one, and at equal distance the start from its left.
    [23, 5, { start: 200, end: 220, sync: 200 }, "end"],
    [19, 5, { start: 200, end: 200.5, sync: 200 }, "start"],
    [21, 5, { start: 200, end: 210, sync: 200 }, "end"],
  ])("a press at %i, %i with %j grabs %s", (x, y, selection, want) => {
    expect(grabbedEdge(x, y, 100, selection, view)).toBe(want);
  });
});

describe("the wave area's height", () => {
  it.each([
    [100, 900, 148],
    [300.4, 900, 300],
    [700, 900, 580],
    [1200, 2000, 900],
    // A window too low for more keeps the default.
    [400, 400, 148],
    [Number.NaN, 900, 148],
  ])("%f in a window %i px high is %i", (h, windowHeight, want) => {
    expect(clampPreviewHeight(h, windowHeight)).toBe(want);
  });
});
