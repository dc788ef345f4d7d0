import { describe, expect, it } from "vitest";
import type { SketchFrame, WindowFrame } from "../frames";
import { coverView, layerCost, LayerSet, sketchLayer, windowLayer, type Layer } from "./layers";
import { TiledPicture } from "./tiles";

const view = { from: 0, to: 1000, width: 100 }; // 10 samples a pixel

const sketch = (columns: number, frames = 1000): SketchFrame => ({
  meta: { sampleRate: 48000, frames, channels: 1, columns, colors: columns, readyColumns: columns, readyColors: columns, clipped: false },
  min: new Int8Array(columns),
  max: new Int8Array(columns),
  rgb: new Uint8Array(columns * 3),
});

const frame = (fromFrame: number, toFrame: number, columns: number): WindowFrame => ({
  meta: {
    sampleRate: 48000,
    frames: 1000,
    channels: 1,
    fromFrame,
    toFrame,
    columns,
    wave: "mipmap",
    points: columns,
    spectroRows: 0,
    spectroColumns: 0,
    spectroWindow: 2048,
    spectroMinHz: 20,
  },
  low: new Int16Array(columns),
  high: new Int16Array(columns),
  rgb: new Uint8Array(columns * 3),
  spectro: new Uint8Array(0),
});

const win = (fromFrame: number, toFrame: number, columns: number, bornAt: number | null = null) => windowLayer(frame(fromFrame, toFrame, columns), bornAt);
const shown = (pieces: ReturnType<typeof coverView>, names: Map<Layer, string>) =>
  pieces.map((p) => [names.get(p.layer), p.from, p.to, Number(p.alpha.toFixed(3))]);

describe("layer costs", () => {
  it.each([
    ["as fine as the view", 100, 1],
    ["twice as coarse", 50, 2],
    ["twice as fine", 200, 1.1],
    ["ten times as fine", 1000, 1.18],
  ])("a window %s costs %f", (_, columns, cost) => {
    expect(layerCost(win(0, 1000, columns), view)).toBeCloseTo(cost, 9);
  });

  it("a sketch costs a hair more than an equal window", () => {
    const s = layerCost(sketchLayer(sketch(100)), view);
    expect(s).toBeGreaterThan(1);
    expect(s).toBeLessThan(1.00001);
  });
});

describe("covering the view", () => {
  it("an equal window beats the sketch, which then draws nothing", () => {
    const s = sketchLayer(sketch(100));
    const w = win(0, 1000, 100);
    expect(shown(coverView([s, w], view, 0), new Map([[s, "sketch"], [w, "window"]]))).toEqual([["window", 0, 1000, 1]]);
  });

  it("the cheapest first, each taking what is left, drawn worst first", () => {
    const s = sketchLayer(sketch(25));
    const coarse = win(0, 1000, 50);
    const fine = win(200, 600, 40);
    const names = new Map([[s, "sketch"], [coarse, "coarse"], [fine, "fine"]]);
    expect(shown(coverView([s, fine, coarse], view, 0), names)).toEqual([
      ["coarse", 0, 200, 1],
      ["coarse", 600, 1000, 1],
      ["fine", 200, 600, 1],
    ]);
  });

  it("of two equal windows the later one shows", () => {
    const a = win(0, 1000, 100);
    const b = win(0, 1000, 100);
    expect(coverView([a, b], view, 0).map((p) => p.layer)).toEqual([b]);
  });

  it.each([
    [0, [["sketch", 0, 1000, 1]]],
    [60, [["sketch", 0, 1000, 1], ["window", 0, 1000, 1]]],
    [90, [["sketch", 0, 1000, 0.5], ["window", 0, 1000, 1]]],
    [120, [["window", 0, 1000, 1]]],
  ])("%i ms after a window arrives over the sketch the pieces are %j", (ms, want) => {
    const s = sketchLayer(sketch(100));
    const w = win(0, 1000, 100, 5000);
    expect(shown(coverView([s, w], view, 5000 + ms), new Map([[s, "sketch"], [w, "window"]]))).toEqual(want);
  });
});

describe("the renderer's layers", () => {
  const source = (levels: WindowFrame[], s: SketchFrame | null = null, mode = "waveSpectro", fileId = 1) => ({ fileId, mode, brightness: 1, sketch: s, levels });

  it("shows a first level at once and fades in the next one", () => {
    const set = new LayerSet();
    const a = frame(0, 1000, 100);
    const b = frame(0, 500, 100);
    set.update(source([a]), 100);
    expect(set.levels.map((l) => l.bornAt)).toEqual([null]);
    set.update(source([a, b]), 200);
    expect(set.levels.map((l) => l.bornAt)).toEqual([null, 200]);
    expect(set.fading(250)).toBe(true);
    expect(set.fading(320)).toBe(false);
  });

  it("fades a first level in over the sketch", () => {
    const set = new LayerSet();
    set.update(source([frame(0, 1000, 100)], sketch(100)), 100);
    expect(set.levels[0].bornAt).toBe(100);
  });

  it("keeps the levels of another mode without a fade or their pictures, and not those of another file", () => {
    const released: TiledPicture[] = [];
    const set = new LayerSet((p) => released.push(p));
    const a = frame(0, 1000, 100);
    const b = frame(0, 500, 100);
    const s = sketch(100);
    set.update(source([a], s), 0);
    set.update(source([a, b], s), 10);
    const kept = set.levels[1];
    const picture = new TiledPicture(10, 10, () => null);
    kept.wave = picture;
    expect(set.update(source([a, b], s, "wave"), 20)).toBe(true);
    expect(set.levels[1]).toBe(kept);
    expect([kept.bornAt, kept.wave, set.sketch?.frame, released]).toEqual([null, null, s, [picture]]);
    set.update(source([], null, "wave", 2), 30);
    expect([set.sketch, set.levels]).toEqual([null, []]);
  });
});
