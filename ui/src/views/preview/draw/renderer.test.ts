import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { WindowFrame } from "../frames";
import { previewPalette } from "./palette";
import { WaveRenderer, type Canvases, type DrawInput } from "./renderer";

// A canvas whose context records the names of the calls made on it, and for each picture drawn
// whether it was scaled smoothly.
class FakeCanvas {
  width = 0;
  height = 0;
  calls: string[] = [];
  smoothed: boolean[] = [];
  private ctx = new Proxy({ imageSmoothingEnabled: true } as Record<string | symbol, unknown>, {
    get: (target, name) => {
      if (name in target) return target[name];
      if (name === "measureText") return () => ({ width: 10 });
      if (name === "createImageData") return (w: number, h: number) => new ImageData(w, h);
      return (..._: unknown[]) => {
        this.calls.push(String(name));
        if (name === "drawImage") this.smoothed.push(target.imageSmoothingEnabled === true);
      };
    },
    set: (target, name, value) => {
      target[name] = value;
      return true;
    },
  });
  getContext() {
    return this.ctx;
  }
}

// jsdom has no ImageData.
class FakeImageData {
  data: Uint8ClampedArray;
  constructor(
    public width: number,
    public height: number,
  ) {
    this.data = new Uint8ClampedArray(width * height * 4);
  }
}

const level = (columns: number, points = columns): WindowFrame => ({
  meta: {
    sampleRate: 48000,
    frames: 48000,
    channels: 1,
    fromFrame: 0,
    toFrame: 48000,
    columns,
    wave: "mipmap",
    points,
    spectroRows: 0,
    spectroColumns: 0,
    spectroWindow: 2048,
    spectroMinHz: 20,
  },
  low: new Int16Array(points).fill(-8000),
  high: new Int16Array(points).fill(8000),
  rgb: new Uint8Array(columns * 3).fill(200),
  spectro: new Uint8Array(0),
});

const input = (patch: Partial<DrawInput> = {}): DrawInput => ({
  fileId: 1,
  channels: 1,
  sampleRate: 48000,
  view: { from: 0, to: 48000, width: 800 },
  selection: { start: 0, end: 48000, sync: 0 },
  handles: null,
  sketch: null,
  levels: [],
  mode: "wave",
  brightness: 1,
  fades: null,
  enabled: null,
  markers: [],
  syncLabel: null,
  frameRate: null,
  playhead: 100,
  playing: false,
  ...patch,
});

let frames: Array<() => void>;
let time: number;
let made: FakeCanvas[];
let canvases: Record<keyof Canvases, FakeCanvas>;
let renderer: WaveRenderer;
const run = () => frames.splice(0).forEach((f) => f());
const touched = () => (Object.keys(canvases) as Array<keyof Canvases>).filter((k) => canvases[k].calls.length > 0);
const forget = () => Object.values(canvases).forEach((c) => (c.calls = []));

beforeEach(() => {
  (globalThis as Record<string, unknown>).ImageData = FakeImageData;
  frames = [];
  canvases = { wave: new FakeCanvas(), cursor: new FakeCanvas(), ticks: new FakeCanvas(), flag: new FakeCanvas() };
  time = 1000;
  const clock = { now: () => time, requestFrame: (f: () => void) => frames.push(f), cancelFrame: () => {} };
  made = [];
  const make = (w: number, h: number) => {
    const canvas = Object.assign(new FakeCanvas(), { width: w, height: h });
    made.push(canvas);
    return canvas as unknown as HTMLCanvasElement;
  };
  renderer = new WaveRenderer(canvases as unknown as Canvases, previewPalette(() => ""), { ui: "sans-serif", mono: "monospace" }, clock, make);
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).ImageData;
});

describe("the wave renderer", () => {
  it("draws once a frame, and only the canvases the change touches", () => {
    renderer.resize(800, 148, 1);
    renderer.setInput(input());
    renderer.setInput(input({ selection: { start: 10, end: 400, sync: 10 } }));
    expect(frames).toHaveLength(1);
    run();
    expect(touched()).toEqual(["wave", "cursor", "ticks", "flag"]);
    forget();
    renderer.setInput(input({ selection: { start: 10, end: 400, sync: 10 }, playhead: 4800 }));
    run();
    expect(touched()).toEqual(["cursor", "flag"]);
    forget();
    renderer.setInput(input({ selection: { start: 10, end: 400, sync: 10 }, playhead: 4800, view: { from: 0, to: 24000, width: 800 } }));
    run();
    expect(touched()).toEqual(["wave", "cursor", "ticks", "flag"]);
    forget();
    // Frames go on while the view rests; once it has rested long enough the picture is drawn
    // again, and nothing else.
    time += 100;
    run();
    expect(touched()).toEqual([]);
    time += 30;
    run();
    expect(touched()).toEqual(["wave"]);
    forget();
    // The same input again dirties nothing: no frame is asked for.
    renderer.setInput(input({ selection: { start: 10, end: 400, sync: 10 }, playhead: 4800, view: { from: 0, to: 24000, width: 800 } }));
    expect(frames).toHaveLength(0);
  });

  it("draws nothing and throws nothing while the panel has no size", () => {
    renderer.resize(0, 148, 1);
    renderer.setInput(input({ levels: [level(800)] }));
    run();
    expect(touched()).toEqual([]);
  });

  it("resizes every canvas and drops the pictures when the pixel ratio changes", () => {
    renderer.resize(800, 148, 1);
    renderer.setInput(input({ levels: [level(800)] }));
    for (let i = 0; i < 10 && frames.length; ++i) run();
    expect(renderer.layers.levels[0].wave).not.toBeNull();
    renderer.resize(800, 148, 2);
    expect(Object.values(canvases).map((c) => [c.width, c.height])).toEqual([
      [1600, 296],
      [1600, 296],
      [1600, 36],
      [1600, 36],
    ]);
    expect(renderer.layers.levels[0].wave).toBeNull();
  });

  it("scales the pictures unsmoothed while the view moves and smoothly once it rests", () => {
    const levels = [level(800)];
    renderer.resize(800, 148, 1);
    renderer.setInput(input({ levels }));
    for (let i = 0; i < 10 && frames.length; ++i) run();
    expect(frames).toHaveLength(0);
    const drawn = () => {
      const out = canvases.wave.smoothed.splice(0);
      expect(out.length).toBeGreaterThan(0);
      return [...new Set(out)];
    };
    renderer.redrawAll();
    expect(drawn()).toEqual([true]);
    for (const to of [40000, 32000, 24000]) {
      time += 16;
      renderer.setInput(input({ levels, view: { from: 0, to, width: 800 } }));
      run();
      expect(drawn()).toEqual([false]);
    }
    // A tile or a fade that redraws the picture soon after the motion still draws it rough.
    time += 50;
    renderer.setInput(input({ levels, view: { from: 0, to: 24000, width: 800 }, selection: { start: 5, end: 400, sync: 5 } }));
    run();
    expect(drawn()).toEqual([false]);
    time += 100;
    run();
    expect(drawn()).toEqual([true]);
    expect(frames).toHaveLength(0);
    // A resize draws the new picture at once, smoothed: there was no motion to follow.
    renderer.resize(700, 148, 1);
    for (let i = 0; i < 10 && frames.length; ++i) run();
    expect(canvases.wave.smoothed.at(-1)).toBe(true);
  });

  it("while the view moves, leaves a stretch the picture cannot serve to a level beneath that can", () => {
    // Over a view of 6 samples a pixel: a fine level of 0.6 samples a column (its picture cannot
    // serve, so it is drawn pixel by pixel) and a coarse one of 18 (its picture serves a moving
    // view).
    const over = (columns: number, to: number): WindowFrame => {
      const l = level(columns);
      return { ...l, meta: { ...l.meta, toFrame: to } };
    };
    const levels = [over(2667, 48000), over(8000, 4800)];
    const pixelsPainted = () => made.reduce((n, c) => n + c.calls.filter((name) => name === "putImageData").length, 0);
    renderer.resize(800, 148, 1);
    renderer.setInput(input({ levels, view: { from: 0, to: 4800, width: 800 } }));
    run();
    const atRest = pixelsPainted();
    expect(atRest).toBeGreaterThan(0);
    for (const to of [4700, 4600, 4500]) {
      time += 16;
      const before = pixelsPainted();
      renderer.setInput(input({ levels, view: { from: 0, to, width: 800 } }));
      run();
      if (to !== 4700) expect(pixelsPainted()).toBe(before); // the first frame paints the coarse tiles
    }
    // At rest the exact rules hold again: the fine level is drawn, pixel by pixel.
    const before = pixelsPainted();
    time += 200;
    run();
    expect(pixelsPainted()).toBeGreaterThan(before);
  });

  it("fades a new level in over a resting view, and shows one at once while the view moves", () => {
    const first = level(800);
    renderer.resize(800, 148, 1);
    renderer.setInput(input({ levels: [first] }));
    for (let i = 0; i < 10 && frames.length; ++i) run();
    time += 500;
    const resting = level(1600);
    renderer.setInput(input({ levels: [first, resting] }));
    run();
    expect(renderer.layers.fading(time)).toBe(true);
    time += 200;
    for (let i = 0; i < 10 && frames.length; ++i) run();
    expect(renderer.layers.fading(time)).toBe(false);
    // A level that comes while the view zooms is whole at once, and stays whole once it rests.
    const moved = level(3200);
    time += 16;
    renderer.setInput(input({ levels: [first, resting, moved], view: { from: 0, to: 40000, width: 800 } }));
    run();
    expect(renderer.layers.fading(time)).toBe(false);
    time += 200;
    run();
    expect(renderer.layers.fading(time)).toBe(false);
    expect(renderer.layers.levels.map((l) => l.bornAt)).toEqual([null, null, null]);
  });

  it("while the view moves, paints new tiles once the frame is shown, while there is time", () => {
    const after: Array<() => void> = [];
    const clock = { now: () => time, requestFrame: (f: () => void) => frames.push(f), cancelFrame: () => {}, afterFrame: (f: () => void) => after.push(f) };
    const make = (w: number, h: number) => {
      const canvas = Object.assign(new FakeCanvas(), { width: w, height: h });
      made.push(canvas);
      return canvas as unknown as HTMLCanvasElement;
    };
    renderer = new WaveRenderer(canvases as unknown as Canvases, previewPalette(() => ""), { ui: "sans-serif", mono: "monospace" }, clock, make);
    const tilesPainted = () => made.filter((c) => c.width === 256).reduce((n, c) => n + c.calls.filter((name) => name === "putImageData").length, 0);
    const coarse = level(800);
    renderer.resize(800, 148, 1);
    renderer.setInput(input({ levels: [coarse] }));
    run();
    // At rest the frame paints its tiles itself.
    expect(tilesPainted()).toBeGreaterThan(0);
    expect(after).toEqual([]);
    for (let i = 0; i < 10 && frames.length; ++i) run();
    // A level that comes while the view zooms waits for the frame to be shown.
    const fine = level(1600);
    const zoomed = { from: 0, to: 24000, width: 800 };
    let before = tilesPainted();
    time += 16;
    renderer.setInput(input({ levels: [coarse, fine], view: zoomed }));
    run();
    expect(tilesPainted()).toBe(before);
    expect(after).toHaveLength(1);
    after.splice(0).forEach((f) => f());
    expect(tilesPainted()).toBeGreaterThan(before);
    // A frame that ran late leaves its tiles to the next one.
    const finer = level(3200);
    before = tilesPainted();
    time += 16;
    renderer.setInput(input({ levels: [coarse, fine, finer], view: { from: 0, to: 12000, width: 800 } }));
    run();
    time += 20;
    after.splice(0).forEach((f) => f());
    expect(tilesPainted()).toBe(before);
  });

  it("skips a level without columns", () => {
    renderer.resize(800, 148, 1);
    renderer.setInput(input({ levels: [level(0)] }));
    run();
    expect(canvases.wave.calls).not.toContain("drawImage");
    expect(canvases.wave.calls).not.toContain("putImageData");
    expect(renderer.layers.levels[0].wave).toBeNull();
  });
});
