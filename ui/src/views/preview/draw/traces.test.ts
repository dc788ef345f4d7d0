import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SketchFrame, WindowFrame } from "../frames";
import { previewPalette, readColour } from "./palette";
import { WaveRenderer, type Canvases, type DrawInput } from "./renderer";
import { lanesOf } from "./wave";

// Just enough of a 2D canvas to see where the renderer's pixels land: opaque rectangles, images
// put and drawn (nearest pixel, transparent pixels skipped) through a scale-and-shift transform.
// Paths and text draw nothing.
class RasterCanvas {
  private w = 0;
  private h = 0;
  data = new Uint8ClampedArray(0);
  private readonly ctx = new RasterContext(this);
  get width() {
    return this.w;
  }
  set width(v: number) {
    this.w = v;
    this.data = new Uint8ClampedArray(this.w * this.h * 4);
  }
  get height() {
    return this.h;
  }
  set height(v: number) {
    this.h = v;
    this.data = new Uint8ClampedArray(this.w * this.h * 4);
  }
  getContext() {
    return this.ctx;
  }
  // 0xRRGGBB at a device pixel, or -1 where nothing was painted.
  at(x: number, y: number): number {
    const i = (y * this.w + x) * 4;
    return this.data[i + 3] === 0 ? -1 : (this.data[i] << 16) | (this.data[i + 1] << 8) | this.data[i + 2];
  }
}

type Pixels = { width: number; height: number; data: Uint8ClampedArray };

class RasterContext {
  fillStyle = "#000";
  globalAlpha = 1;
  imageSmoothingEnabled = true;
  private m = [1, 1, 0, 0]; // x scale, y scale, x shift, y shift
  constructor(private canvas: RasterCanvas) {}
  setTransform(a: number, _b: number, _c: number, d: number, e: number, f: number) {
    this.m = [a, d, e, f];
  }
  private each(x: number, y: number, w: number, h: number, put: (at: number, dx: number, dy: number) => void) {
    const [sx, sy, ex, ey] = this.m;
    const c = this.canvas;
    const x0 = Math.max(0, Math.round(x * sx + ex));
    const x1 = Math.min(c.width, Math.round((x + w) * sx + ex));
    const y0 = Math.max(0, Math.round(y * sy + ey));
    const y1 = Math.min(c.height, Math.round((y + h) * sy + ey));
    for (let py = y0; py < y1; ++py) for (let px = x0; px < x1; ++px) put((py * c.width + px) * 4, px, py);
  }
  fillRect(x: number, y: number, w: number, h: number) {
    const [r, g, b] = readColour(this.fillStyle);
    this.each(x, y, w, h, (at) => this.canvas.data.set([r, g, b, 255], at));
  }
  clearRect(x: number, y: number, w: number, h: number) {
    this.each(x, y, w, h, (at) => this.canvas.data.fill(0, at, at + 4));
  }
  createImageData(w: number, h: number) {
    return new ImageData(w, h);
  }
  getImageData(x: number, y: number, w: number, h: number) {
    const image = new ImageData(w, h);
    for (let r = 0; r < h; ++r) image.data.set(this.canvas.data.subarray(((y + r) * this.canvas.width + x) * 4, ((y + r) * this.canvas.width + x + w) * 4), r * w * 4);
    return image;
  }
  putImageData(image: Pixels, dx: number, dy: number, sx = 0, sy = 0, sw = image.width, sh = image.height) {
    const c = this.canvas;
    for (let y = sy; y < sy + sh; ++y)
      for (let x = sx; x < sx + sw; ++x) {
        const tx = dx + x;
        const ty = dy + y;
        if (tx < 0 || ty < 0 || tx >= c.width || ty >= c.height) continue;
        const from = (y * image.width + x) * 4;
        c.data.set(image.data.subarray(from, from + 4), (ty * c.width + tx) * 4);
      }
  }
  drawImage(source: Pixels, ...a: number[]) {
    const [sx, sy, sw, sh, dx, dy, dw, dh] =
      a.length === 8 ? a : a.length === 4 ? [0, 0, source.width, source.height, ...a] : [0, 0, source.width, source.height, a[0], a[1], source.width, source.height];
    const [kx, ky, ex, ey] = this.m;
    const dx0 = dx * kx + ex;
    const dy0 = dy * ky + ey;
    this.each(dx, dy, dw, dh, (at, px, py) => {
      const x = Math.floor(sx + ((px + 0.5 - dx0) / (dw * kx)) * sw);
      const y = Math.floor(sy + ((py + 0.5 - dy0) / (dh * ky)) * sh);
      if (x < 0 || y < 0 || x >= source.width || y >= source.height) return;
      const from = (y * source.width + x) * 4;
      if (source.data[from + 3] > 0) this.canvas.data.set([...source.data.subarray(from, from + 3), 255], at);
    });
  }
  measureText() {
    return { width: 10 };
  }
  save() {}
  restore() {}
  beginPath() {}
  moveTo() {}
  lineTo() {}
  closePath() {}
  fill() {}
  stroke() {}
  fillText() {}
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

const TRACE: [number, number, number] = [250, 40, 90];
const WIDTH = 800;
const HEIGHT = 148;
const FRAMES = 48000;

// Every channel at −30 dBFS (a sine's extremes at ±0.0316 of full scale) over the whole file.
function window(channels: number, mode: string): WindowFrame {
  const points = WIDTH;
  const rows = mode === "wave" ? 0 : 16;
  return {
    meta: { sampleRate: 48000, frames: FRAMES, channels, fromFrame: 0, toFrame: FRAMES, columns: WIDTH, wave: "exact", points, spectroRows: rows, spectroColumns: rows ? WIDTH : 0, spectroWindow: 2048, spectroMinHz: 20 },
    low: new Int16Array(channels * points).fill(-518),
    high: new Int16Array(channels * points).fill(518),
    rgb: new Uint8Array(Array.from({ length: WIDTH }, () => TRACE).flat()),
    spectro: new Uint8Array(rows * WIDTH).fill(40),
  };
}

function sketch(channels: number): SketchFrame {
  const columns = 750;
  return {
    meta: { sampleRate: 48000, frames: FRAMES, channels, columns, colors: 48, readyColumns: columns, readyColors: 48, clipped: false },
    min: new Int8Array(channels * columns).fill(-4),
    max: new Int8Array(channels * columns).fill(4),
    rgb: new Uint8Array(Array.from({ length: 48 }, () => TRACE).flat()),
  };
}

const input = (patch: Partial<DrawInput>): DrawInput => ({
  fileId: 1,
  channels: 1,
  sampleRate: 48000,
  view: { from: 0, to: FRAMES, width: WIDTH },
  selection: { start: 0, end: 0, sync: 0 },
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
  playhead: null,
  playing: false,
  ...patch,
});

beforeEach(() => {
  (globalThis as Record<string, unknown>).ImageData = FakeImageData;
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).ImageData;
});

describe("the wave of every channel", () => {
  // The axis lines were drawn over the wave: a quiet channel's one-pixel trace lay under its own
  // axis in most lanes of a 5.1 sound, so only a lane or two showed anything.
  // A pixel ratio of 2 moves the trace against the axis: 5.1 is drawn at both.
  const cases = [3, 4, 6, 8].flatMap((channels) =>
    ["wave", "waveSpectro"].flatMap((mode) =>
      (channels === 6 ? [1, 2] : [1]).flatMap((dpr) => (["window", "sketch"] as const).map((source) => ({ channels, mode, dpr, source }))),
    ),
  );
  it.each(cases)("shows a trace in each lane: $channels channels, $mode, pixel ratio $dpr, from the $source", ({ channels, mode, dpr, source }) => {
    const canvases = { wave: new RasterCanvas(), cursor: new RasterCanvas(), ticks: new RasterCanvas(), flag: new RasterCanvas() };
    const frames: Array<() => void> = [];
    const clock = { now: () => 1000, requestFrame: (f: () => void) => frames.push(f), cancelFrame: () => {} };
    const make = (w: number, h: number) => Object.assign(new RasterCanvas(), { width: w, height: h }) as unknown as HTMLCanvasElement;
    const renderer = new WaveRenderer(canvases as unknown as Canvases, previewPalette(() => ""), { ui: "sans-serif", mono: "monospace" }, clock, make);
    renderer.resize(WIDTH, HEIGHT, dpr);
    renderer.setInput(input({ channels, mode, ...(source === "window" ? { levels: [window(channels, mode)] } : { sketch: sketch(channels) }) }));
    for (let i = 0; i < 20 && frames.length > 0; ++i) frames.splice(0).forEach((f) => f());

    const trace = (TRACE[0] << 16) | (TRACE[1] << 8) | TRACE[2];
    const wave = canvases.wave;
    const shown = lanesOf(channels, HEIGHT, null).map((lane) => {
      const columns = new Set<number>();
      for (let y = Math.round(lane.top * dpr); y < Math.round((lane.top + lane.height) * dpr); ++y)
        for (let x = 0; x < wave.width; ++x) if (wave.at(x, y) === trace) columns.add(x);
      return { lane: lane.label, columns: columns.size };
    });
    // Nearly every column of each lane carries the trace (the pixels at a tile's seam may not).
    for (const lane of shown) expect(lane.columns, JSON.stringify(shown)).toBeGreaterThan(0.9 * wave.width);
  });
});
