import { describe, expect, it } from "vitest";
import type { WindowFrame } from "../frames";
import type { Rgb } from "./palette";
import { pixel, rowPlans, spectroImage, spectroTable } from "./sonogram";

const ramp: Rgb[] = [[20, 22, 27], [38, 43, 53], [69, 76, 92], [123, 132, 147], [198, 207, 219]];
const brightest = pixel(198, 207, 219);

describe("the colour table", () => {
  it("at brightness 2.5 draws every value from 102 up in the brightest colour", () => {
    const table = spectroTable(ramp, 2.5);
    expect(table[101]).not.toBe(brightest);
    for (let v = 102; v < 256; ++v) expect(table[v]).toBe(brightest);
  });

  it.each([
    [1, 0, pixel(20, 22, 27)],
    [1, 255, brightest],
    // 128 / 255 × 4 = 2.008: just past the middle colour.
    [1, 128, pixel(69, 76, 92)],
    // Out of range brightness is clamped to 0.25: 255 reaches a quarter of the ramp.
    [0.1, 255, pixel(38, 43, 53)],
    [Number.NaN, 255, brightest],
  ])("at brightness %f the value %i is %i", (b, v, want) => {
    expect(spectroTable(ramp, b)[v]).toBe(want);
  });
});

describe("low rows that share one bin", () => {
  it("blend towards the next bin, each a little more than the row below; high rows stay as they are", () => {
    const plans = rowPlans(160, 48000, 2048, 20);
    const blended = plans.map((p, y) => [y, p] as const).filter(([, p]) => p.a !== p.b);
    expect(blended.length).toBeGreaterThan(10);
    // Only low rows, and within one group the weights rise towards the next bin.
    expect(Math.max(...blended.map(([y]) => y))).toBeLessThan(80);
    for (let i = 1; i < blended.length; ++i)
      if (blended[i][1].a === blended[i - 1][1].a) expect(blended[i][1].weight).toBeGreaterThan(blended[i - 1][1].weight);
    expect(plans.slice(100).every((p, i) => p.a === 100 + i && p.weight === 0)).toBe(true);
  });

  it("puts the lowest band at the bottom of the picture", () => {
    const rows = 4;
    const columns = 2;
    const frame = {
      meta: { spectroRows: rows, spectroColumns: columns, sampleRate: 48000, spectroWindow: 64, spectroMinHz: 1000 },
      spectro: Uint8Array.from([255, 255, 0, 0, 0, 0, 0, 0]),
    } as unknown as WindowFrame;
    const pic = spectroImage(frame, spectroTable(ramp, 1))!;
    expect([pic.width, pic.height]).toEqual([2, 4]);
    expect([...pic.pixels.slice(6)]).toEqual([brightest, brightest]);
    expect(pic.pixels[0]).toBe(pixel(20, 22, 27));
  });

  it("gives no picture for a window without a spectrogram", () => {
    const frame = { meta: { spectroRows: 0, spectroColumns: 0 }, spectro: new Uint8Array(0) } as unknown as WindowFrame;
    expect(spectroImage(frame, spectroTable(ramp, 1))).toBeNull();
  });
});
