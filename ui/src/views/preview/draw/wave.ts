// The waveform: one lane per channel, bars from each pixel's maximum to its minimum in the
// spectral colour of its time. Drawn either from a layer's cached picture scaled into place or
// pixel by pixel from its cells.
import { channelOrder } from "../values";
import { samplesPerPixel, type View } from "../view";
import type { Cells, Layer, Picture } from "./layers";
import type { Rgb } from "./palette";

// Pictures are never wider than this many device pixels.
export const MAX_PICTURE_PX = 8192;

export interface Lane {
  channel: number;
  top: number;
  height: number;
  label: string | null;
  muted: boolean;
}

// Lanes top to bottom in the channels' display order (six channels as L, C, R, Ls, Rs, LFE);
// labels and veils only when there are two or more.
export function lanesOf(channels: number, height: number, enabled: readonly number[] | null): Lane[] {
  const n = Math.max(1, channels);
  const h = height / n;
  const order = n === 1 ? [{ index: 0, label: "" }] : channelOrder(n);
  return order.map(({ index, label }, i) => ({
    channel: index,
    top: i * h,
    height: h,
    label: n >= 2 ? label : null,
    muted: n >= 2 && enabled !== null && !enabled.includes(index),
  }));
}

export type MakeCanvas = (width: number, height: number) => HTMLCanvasElement | OffscreenCanvas;

export const makeCanvas: MakeCanvas = (width, height) => {
  const c = document.createElement("canvas");
  c.width = width;
  c.height = height;
  return c;
};

type Context = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

// The colour cell under a fraction of the layer's range, as 0xRRGGBB; cells not computed yet
// (and a layer without colours) take the placeholder.
export function colourAt(cells: Cells, fraction: number, placeholder: Rgb): number {
  const c = Math.min(cells.colors - 1, Math.max(0, Math.floor(fraction * cells.colors)));
  if (cells.colors === 0 || c >= cells.readyColors || c * 3 + 2 >= cells.rgb.length)
    return (placeholder[0] << 16) | (placeholder[1] << 8) | placeholder[2];
  return (cells.rgb[c * 3] << 16) | (cells.rgb[c * 3 + 1] << 8) | cells.rgb[c * 3 + 2];
}

const hex = (packed: number) => `#${packed.toString(16).padStart(6, "0")}`;

// Sets the fill only when the colour changes: parsing the style is a large part of a bar's cost.
class Brush {
  private last = -1;
  constructor(
    private ctx: Context,
    private cells: Cells,
    private placeholder: Rgb,
  ) {}
  at(fraction: number): void {
    const packed = colourAt(this.cells, fraction, this.placeholder);
    if (packed === this.last) return;
    this.last = packed;
    this.ctx.fillStyle = hex(packed);
  }
}

// One bar in a lane from amplitude hi down to lo, centred on the lane's middle with half-height
// lane / 2 − 2 px, and at least 1 px high. `px` is one CSS pixel in the target's units.
function bar(ctx: Context, x: number, lane: { top: number; height: number }, lo: number, hi: number, px: number): void {
  const mid = lane.top + lane.height / 2;
  const half = Math.max(0, lane.height / 2 - 2 * px);
  const top = mid - Math.min(1, hi) * half;
  const bottom = mid - Math.max(-1, lo) * half;
  if (bottom - top >= px) ctx.fillRect(x, top, 1, bottom - top);
  else ctx.fillRect(x, (top + bottom - px) / 2, 1, px);
}

// Pixel by pixel over [x0, x1) of the view: the minimum and maximum of the cells a pixel covers,
// or, zoomed in beyond one cell a pixel, the two cells around its centre interpolated.
export function drawWavePixels(
  ctx: CanvasRenderingContext2D,
  layer: Layer,
  view: View,
  from: number,
  to: number,
  lanes: readonly Lane[],
  placeholder: Rgb,
): void {
  const cells = layer.cells;
  const n = cells.count;
  if (n === 0 || cells.channels === 0) return;
  const spp = samplesPerPixel(view);
  const span = layer.to - layer.from;
  const perCell = span / n;
  const brush = new Brush(ctx, cells, placeholder);
  const first = Math.max(0, Math.floor((from - view.from) / spp));
  const last = Math.min(view.width, Math.ceil((to - view.from) / spp));
  const { low, high, scale } = cells;
  for (let x = first; x < last; ++x) {
    const a = Math.max(from, view.from + x * spp);
    const b = Math.min(to, view.from + (x + 1) * spp);
    if (b <= a) continue;
    const ca = (a - layer.from) / perCell;
    const cb = (b - layer.from) / perCell;
    let i0: number;
    let i1: number;
    let t = -1;
    if (cb - ca >= 1) {
      i0 = Math.max(0, Math.floor(ca));
      i1 = Math.min(n, Math.ceil(cb));
    } else {
      const c = Math.min(n - 1, Math.max(0, (ca + cb) / 2 - 0.5));
      i0 = Math.floor(c);
      i1 = Math.min(n - 1, i0 + 1);
      t = c - i0;
    }
    brush.at(((a + b) / 2 - layer.from) / span);
    for (const lane of lanes) {
      if (lane.channel >= cells.channels) continue;
      const base = lane.channel * n;
      let lo: number;
      let hi: number;
      if (t >= 0) {
        lo = low[base + i0] + (low[base + i1] - low[base + i0]) * t;
        hi = high[base + i0] + (high[base + i1] - high[base + i0]) * t;
      } else {
        lo = Infinity;
        hi = -Infinity;
        for (let i = i0; i < i1; ++i) {
          if (low[base + i] < lo) lo = low[base + i];
          if (high[base + i] > hi) hi = high[base + i];
        }
      }
      if (lo === 0 && hi === 0) continue;
      bar(ctx, x, lane, lo * scale, hi * scale, 1);
    }
  }
}

// A line through the points of a "samples" layer, in runs of one colour.
function drawCurve(ctx: Context, cells: Cells, width: number, lanes: readonly Lane[], dpr: number, placeholder: Rgb): void {
  const n = cells.count;
  const { low, scale } = cells;
  ctx.lineWidth = dpr;
  ctx.lineJoin = "round";
  for (const lane of lanes) {
    if (lane.channel >= cells.channels) continue;
    const base = lane.channel * n;
    const mid = lane.top + lane.height / 2;
    const half = Math.max(0, lane.height / 2 - 2 * dpr);
    let colour = -1;
    for (let p = 0; p < n; ++p) {
      const x = ((p + 0.5) * width) / n;
      const y = mid - Math.max(-1, Math.min(1, low[base + p] * scale)) * half;
      const c = colourAt(cells, (p + 0.5) / n, placeholder);
      if (colour < 0) {
        ctx.beginPath();
        ctx.moveTo(x, y);
      } else if (c !== colour) {
        // A new colour: this run ends here and the next one starts from the same point.
        ctx.lineTo(x, y);
        ctx.strokeStyle = hex(colour);
        ctx.stroke();
        ctx.beginPath();
        ctx.moveTo(x, y);
      } else ctx.lineTo(x, y);
      colour = c;
    }
    if (colour >= 0) {
      ctx.strokeStyle = hex(colour);
      ctx.stroke();
    }
  }
}

// One bar a picture column from the minimum and maximum of the cells under it; `bridge` widens
// each bar to reach the next column's range (the minimum with the next maximum and the maximum
// with the next minimum), so neighbouring bars join.
function drawBars(ctx: Context, cells: Cells, width: number, lanes: readonly Lane[], dpr: number, placeholder: Rgb, bridge: boolean): void {
  const n = cells.count;
  const { low, high, scale } = cells;
  const brush = new Brush(ctx, cells, placeholder);
  for (let x = 0; x < width; ++x) {
    const i0 = Math.min(n - 1, Math.floor((x * n) / width));
    const i1 = Math.max(i0 + 1, Math.min(n, Math.ceil(((x + 1) * n) / width)));
    brush.at((x + 0.5) / width);
    for (const lane of lanes) {
      if (lane.channel >= cells.channels) continue;
      const base = lane.channel * n;
      let lo = Infinity;
      let hi = -Infinity;
      for (let i = i0; i < i1; ++i) {
        if (low[base + i] < lo) lo = low[base + i];
        if (high[base + i] > hi) hi = high[base + i];
      }
      if (lo === 0 && hi === 0) continue;
      if (bridge && i1 < n) {
        lo = Math.min(lo, high[base + i1]);
        hi = Math.max(hi, low[base + i1]);
      }
      bar(ctx, x, lane, lo * scale, hi * scale, dpr);
    }
  }
}

// A layer's picture, the canvas's height in device pixels and at most 8192 wide: a window's has
// one column per frame column, the sketch's is the whole file at the canvas's width.
function layerPicture(layer: Layer, target: WaveTarget): Picture | null {
  const { lanes, height, dpr, placeholder } = target;
  const width = Math.min(MAX_PICTURE_PX, layer.fallback ? target.width : layer.columns);
  if (width <= 0 || height <= 0) return null;
  const canvas = target.make(width, height);
  const ctx = canvas.getContext("2d") as Context | null;
  if (!ctx) return null;
  const lanesPx = lanes.map((l) => ({ ...l, top: l.top * dpr, height: l.height * dpr }));
  if (layer.curve) drawCurve(ctx, layer.cells, width, lanesPx, dpr, placeholder);
  else drawBars(ctx, layer.cells, width, lanesPx, dpr, placeholder, layer.exact);
  return { width, height, image: canvas };
}

// The picture serves when the layer's resolution is within a factor of two of the view's, and a
// line of samples whenever the view is coarser than the layer.
export function pictureServes(layer: Layer, view: View): boolean {
  const r = (layer.to - layer.from) / layer.columns / samplesPerPixel(view);
  return (r >= 0.5 && r <= 2) || (layer.curve && r > 1);
}

export interface WaveTarget {
  width: number; // device pixels
  height: number;
  dpr: number;
  lanes: readonly Lane[];
  placeholder: Rgb;
  make: MakeCanvas;
}

// Draws [from, to) of the layer into the view, building its picture the first time it serves.
export function drawWavePiece(ctx: CanvasRenderingContext2D, layer: Layer, view: View, from: number, to: number, target: WaveTarget): void {
  if (layer.cells.count === 0 || layer.cells.channels === 0) return;
  if (!pictureServes(layer, view)) {
    drawWavePixels(ctx, layer, view, from, to, target.lanes, target.placeholder);
    return;
  }
  layer.wave ??= layerPicture(layer, target);
  const pic = layer.wave;
  if (!pic) return;
  const span = layer.to - layer.from;
  const sx = ((from - layer.from) / span) * pic.width;
  const sw = ((to - from) / span) * pic.width;
  const spp = samplesPerPixel(view);
  const dx = (from - view.from) / spp;
  const dw = (to - from) / spp;
  if (sw <= 0 || dw <= 0) return;
  ctx.drawImage(pic.image, sx, 0, sw, pic.height, dx, 0, dw, pic.height / target.dpr);
}
