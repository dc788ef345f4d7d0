import { describe, expect, it } from "vitest";
import { GREY, previewPalette, readColour } from "./palette";

describe("theme tokens", () => {
  it.each([
    ["#14c8b4", [20, 200, 180]],
    ["  #C6CFDB ", [198, 207, 219]],
    ["rgb(1, 2, 3)", [1, 2, 3]],
    ["rgba(196, 160, 80, 0.12)", [196, 160, 80]],
    // The accent token is a bare triple, for use inside rgba().
    ["20, 200, 180", [20, 200, 180]],
    ["bogus", GREY],
    ["#14c8b", GREY],
    ["rgb(300, 2, 3)", GREY],
    ["20, 200", GREY],
    ["", GREY],
  ])("%j reads as %j", (text, want) => {
    expect(readColour(text)).toEqual(want);
  });

  it("takes the tokens the page sets and the fallbacks of the missing ones", () => {
    const tokens: Record<string, string> = { "--ks-accent-rgb": " 20, 200, 180", "--ks-bg": "#0c0d10", "--ks-spectro-4": "#ffffff" };
    const p = previewPalette((name) => tokens[name] ?? "");
    expect(p.accent).toEqual([20, 200, 180]);
    expect(p.selection).toBe("rgba(20, 200, 180, 0.12)");
    expect(p.fadeStroke).toBe("rgba(20, 200, 180, 0.85)");
    expect(p.background).toBe("rgb(12, 13, 16)");
    expect(p.marker).toBe("rgb(240, 176, 64)");
    expect(p.rulerBackground).toBe("rgb(18, 20, 25)");
    expect(p.ramp).toEqual([[20, 22, 27], [38, 43, 53], [69, 76, 92], [123, 132, 147], [255, 255, 255]]);
  });
});
