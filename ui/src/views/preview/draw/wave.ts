// The waveform: one lane per channel, bars from each pixel's maximum to its minimum in the
// spectral colour of its time. Drawn either from a layer's cached picture scaled into place or
// pixel by pixel from its cells. Bars are written straight into pixel rows: a canvas call per
// bar, and a colour parse per fill style, would cost many times more.
import { channelOrder } from "../values";
import { samplesPerPixel, type View } from "../view";
import type { Cells, Layer } from "./layers";
import type { Rgb } from "./palette";
import { TILE_PX, TiledPicture, type Budget, type Context, type Surface, type TilePool } from "./tiles";

// How many pieces a frame can draw pixel by pixel before one waits for the page to paint.
const PIXEL_SURFACES = 4;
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

// The colour cell under a fraction of the layer's range, as 0xRRGGBB; cells not computed yet
// (and a layer without colours) take the placeholder.
export function colourAt(cells: Cells, fraction: number, placeholder: Rgb): number {
  const c = Math.min(cells.colors - 1, Math.max(0, Math.floor(fraction * cells.colors)));
  if (cells.colors === 0 || c >= cells.readyColors || c * 3 + 2 >= cells.rgb.length)
    return (placeholder[0] << 16) | (placeholder[1] << 8) | placeholder[2];
  return (cells.rgb[c * 3] << 16) | (cells.rgb[c * 3 + 1] << 8) | cells.rgb[c * 3 + 2];
}

// 0xRRGGBB as an opaque pixel in ImageData's byte order.
const opaque = (c: number) => (0xff000000 | ((c & 0xff) << 16) | (c & 0xff00) | ((c >> 16) & 0xff)) >>> 0;

// Bars of `columns` columns in lanes, written column by column into an RGBA buffer. Reused
// from frame to frame: allocations here would make the collector run in the middle of frames.
class Bars {
  columns = 0;
  lanes: readonly Lane[] = [];
  private px = 1; // one CSS pixel in the buffer's rows
  top = new Int32Array(0);
  bottom = new Int32Array(0);
  colour = new Uint32Array(0);

  reset(columns: number, lanes: readonly Lane[], px: number): this {
    const cells = columns * lanes.length;
    if (this.top.length < cells) {
      this.top = new Int32Array(cells);
      this.bottom = new Int32Array(cells);
    } else {
      this.top.fill(0, 0, cells);
      this.bottom.fill(0, 0, cells);
    }
    if (this.colour.length < columns) this.colour = new Uint32Array(columns);
    this.columns = columns;
    this.lanes = lanes;
    this.px = px;
    return this;
  }

  // The bar of column x in lane l from amplitude hi down to lo, centred on the lane's middle
  // with half-height lane / 2 − 2 px, at least 1 px high.
  set(l: number, x: number, lo: number, hi: number): void {
    const lane = this.lanes[l];
    const mid = lane.top + lane.height / 2;
    const half = Math.max(0, lane.height / 2 - 2 * this.px);
    let top = Math.round(mid - Math.min(1, hi) * half);
    let bottom = Math.round(mid - Math.max(-1, lo) * half);
    if (bottom - top < this.px) {
      top = Math.round((top + bottom - this.px) / 2);
      bottom = top + Math.round(this.px);
    }
    this.top[l * this.columns + x] = top;
    this.bottom[l * this.columns + x] = bottom;
  }

  write(pixels: Uint32Array, stride: number, height: number): void {
    pixels.fill(0);
    const n = this.columns;
    for (let l = 0; l < this.lanes.length; ++l) {
      const base = l * n;
      for (let x = 0; x < n; ++x) {
        const c = this.colour[x];
        const y1 = Math.min(height, this.bottom[base + x]);
        for (let at = Math.max(0, this.top[base + x]) * stride + x, end = y1 * stride + x; at < end; at += stride) pixels[at] = c;
      }
    }
  }
}

// The bar of column x in lane l over cells [i0, i1) of the channel at `base`: their minimum and
// maximum, with `bridge` reaching to the next cell's range; nothing where both are 0.
function barOver(bars: Bars, l: number, x: number, cells: Cells, base: number, i0: number, i1: number, bridge: boolean): void {
  const { low, high } = cells;
  let lo = Infinity;
  let hi = -Infinity;
  for (let i = i0; i < i1; ++i) {
    if (low[base + i] < lo) lo = low[base + i];
    if (high[base + i] > hi) hi = high[base + i];
  }
  if (lo === 0 && hi === 0) return;
  if (bridge && i1 < cells.count) {
    if (high[base + i1] < lo) lo = high[base + i1];
    if (low[base + i1] > hi) hi = low[base + i1];
  }
  bars.set(l, x, lo * cells.scale, hi * cells.scale);
}

const scaled = (lanes: readonly Lane[], k: number) => lanes.map((l) => ({ ...l, top: l.top * k, height: l.height * k }));

// Paints picture columns [x0, x1) of a picture `width` columns wide over the layer: one bar a
// column from the cells under it; "exact" bars reach the next column's range (the minimum with
// the next maximum and the maximum with the next minimum) so neighbouring bars join.
function paintBars(scratch: Scratch, layer: Layer, width: number, x0: number, x1: number, lanes: readonly Lane[], dpr: number, height: number, placeholder: Rgb): ImageData {
  const cells = layer.cells;
  const n = cells.count;
  const bars = scratch.bars.reset(x1 - x0, lanes, dpr);
  for (let x = x0; x < x1; ++x) {
    const i0 = Math.min(n - 1, Math.floor((x * n) / width));
    const i1 = Math.max(i0 + 1, Math.min(n, Math.ceil(((x + 1) * n) / width)));
    bars.colour[x - x0] = opaque(colourAt(cells, (x + 0.5) / width, placeholder));
    for (let l = 0; l < lanes.length; ++l)
      if (lanes[l].channel < cells.channels) barOver(bars, l, x - x0, cells, lanes[l].channel * n, i0, i1, layer.exact);
  }
  const image = scratch.image(x1 - x0, height);
  bars.write(new Uint32Array(image.data.buffer), x1 - x0, height);
  return image;
}

// Paints picture columns [x0, x1) of a "samples" layer onto the scratch tile: a line through its
// points, drawn white and then coloured column by column through a one-pixel strip.
function paintCurve(tile: Surface, layer: Layer, width: number, x0: number, x1: number, lanes: readonly Lane[], dpr: number, height: number, placeholder: Rgb, strip: Surface): Surface | null {
  const ctx = tile.getContext("2d") as Context | null;
  if (!ctx) return null;
  ctx.clearRect(0, 0, tile.width, tile.height);
  const cells = layer.cells;
  const n = cells.count;
  const p0 = Math.max(0, Math.floor((x0 * n) / width - 1));
  const p1 = Math.min(n, Math.ceil((x1 * n) / width + 1));
  ctx.lineWidth = dpr;
  ctx.lineJoin = "round";
  ctx.beginPath();
  for (const lane of lanes) {
    if (lane.channel >= cells.channels) continue;
    const base = lane.channel * n;
    const mid = lane.top + lane.height / 2;
    const half = Math.max(0, lane.height / 2 - 2 * dpr);
    for (let p = p0; p < p1; ++p) {
      const x = ((p + 0.5) * width) / n - x0;
      const y = mid - Math.max(-1, Math.min(1, cells.low[base + p] * cells.scale)) * half;
      if (p === p0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
  }
  ctx.strokeStyle = "#fff";
  ctx.stroke();
  const sctx = strip.getContext("2d") as Context | null;
  if (!sctx) return null;
  const image = sctx.createImageData(x1 - x0, 1);
  const pixels = new Uint32Array(image.data.buffer);
  for (let x = x0; x < x1; ++x) pixels[x - x0] = opaque(colourAt(cells, (x + 0.5) / width, placeholder));
  sctx.putImageData(image, 0, 0);
  ctx.save();
  ctx.globalCompositeOperation = "source-in";
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(strip, 0, 0, x1 - x0, 1, 0, 0, x1 - x0, height);
  ctx.restore();
  return tile;
}

export interface WaveTarget {
  width: number; // device pixels
  height: number;
  dpr: number;
  lanes: readonly Lane[]; // in CSS pixels
  placeholder: Rgb;
  pool: TilePool;
  budget: Budget;
  scratch: Scratch;
  onReady: () => void; // a picture's tile painted in the background has arrived
  moving: boolean; // the view zooms or pans: a picture further from its scale still serves
}

// A layer's picture, the canvas's height in device pixels and at most 8192 wide: a window's has
// one column per frame column, the sketch's is the whole file at the canvas's width.
export function wavePicture(layer: Layer, target: WaveTarget): TiledPicture | null {
  const { height, dpr, placeholder } = target;
  const width = Math.min(MAX_PICTURE_PX, layer.fallback ? target.width : layer.columns);
  if (width <= 0 || height <= 0) return null;
  const lanes = scaled(target.lanes, dpr);
  const scratch = target.scratch;
  return new TiledPicture(
    width,
    height,
    (x0, x1) =>
      layer.curve
        ? paintCurve(scratch.tile(height), layer, width, x0, x1, lanes, dpr, height, placeholder, scratch.strip())
        : paintBars(scratch, layer, width, x0, x1, lanes, dpr, height, placeholder),
    target.onReady,
  );
}

// The reusable surfaces of one renderer: the strip that colours lines and the canvas they are
// drawn on, and a CSS-pixel canvas for bars drawn pixel by pixel.
export class Scratch {
  readonly bars = new Bars();
  private line: Surface | null = null;
  private curve: Surface | null = null;
  // Pixel-by-pixel pieces take turns through these: writing into a canvas that the frame's picture
  // still has to draw from would make the page paint everything drawn so far first.
  private pixels: Array<{ canvas: Surface; ctx: Context; image: ImageData } | null> = [];
  private turn = 0;
  private images = new Map<string, ImageData>();

  constructor(private pool: TilePool) {}

  // An image for one tile's pixels, one per size; what uses it copies them out before the next
  // paint.
  image(width: number, height: number): ImageData {
    const key = `${width}x${height}`;
    let image = this.images.get(key);
    if (!image) this.images.set(key, (image = new ImageData(width, height)));
    return image;
  }

  strip(): Surface {
    this.line ??= this.pool.make(MAX_PICTURE_PX, 1);
    return this.line;
  }

  // A tile-sized canvas for lines, copied into the tile once painted.
  tile(height: number): Surface {
    if (!this.curve || this.curve.height !== height) this.curve = this.pool.make(TILE_PX, height);
    return this.curve;
  }

  surface(width: number, height: number): { canvas: Surface; ctx: Context; image: ImageData } | null {
    if (width <= 0 || height <= 0) return null;
    const first = this.pixels[0];
    if (first && (first.image.width !== width || first.image.height !== height)) this.pixels = [];
    const at = this.turn++ % PIXEL_SURFACES;
    if (!this.pixels[at]) {
      const canvas = this.pool.make(width, height);
      const ctx = canvas.getContext("2d") as Context | null;
      this.pixels[at] = ctx ? { canvas, ctx, image: ctx.createImageData(width, height) } : null;
    }
    return this.pixels[at] ?? null;
  }
}

// Pixel by pixel over [from, to) of the view, at CSS resolution: the minimum and maximum of the
// cells a pixel covers, or, zoomed in beyond one cell a pixel, the two cells around its centre
// interpolated.
export function drawWavePixels(ctx: CanvasRenderingContext2D, layer: Layer, view: View, from: number, to: number, target: WaveTarget): void {
  const cells = layer.cells;
  const n = cells.count;
  const W = Math.round(target.width / target.dpr);
  const H = Math.round(target.height / target.dpr);
  const surface = target.scratch.surface(W, H);
  if (n === 0 || cells.channels === 0 || !surface) return;
  const spp = samplesPerPixel(view);
  const span = layer.to - layer.from;
  const perCell = span / n;
  const first = Math.max(0, Math.floor((from - view.from) / spp));
  const last = Math.min(W, Math.ceil((to - view.from) / spp));
  if (last <= first) return;
  const lanes = target.lanes;
  const bars = target.scratch.bars.reset(last - first, lanes, 1);
  const { low, high } = cells;
  for (let x = first; x < last; ++x) {
    const a = Math.max(from, view.from + x * spp);
    const b = Math.min(to, view.from + (x + 1) * spp);
    if (b <= a) continue;
    const ca = (a - layer.from) / perCell;
    const cb = (b - layer.from) / perCell;
    bars.colour[x - first] = opaque(colourAt(cells, ((a + b) / 2 - layer.from) / span, target.placeholder));
    const covers = cb - ca >= 1;
    const c = Math.min(n - 1, Math.max(0, (ca + cb) / 2 - 0.5));
    const i0 = covers ? Math.max(0, Math.floor(ca)) : Math.floor(c);
    const i1 = covers ? Math.min(n, Math.ceil(cb)) : Math.min(n - 1, i0 + 1);
    const t = c - i0;
    for (let l = 0; l < lanes.length; ++l) {
      const channel = lanes[l].channel;
      if (channel >= cells.channels) continue;
      const base = channel * n;
      if (covers) {
        barOver(bars, l, x - first, cells, base, i0, i1, false);
        continue;
      }
      const lo = low[base + i0] + (low[base + i1] - low[base + i0]) * t;
      const hi = high[base + i0] + (high[base + i1] - high[base + i0]) * t;
      if (lo !== 0 || hi !== 0) bars.set(l, x - first, lo * cells.scale, hi * cells.scale);
    }
  }
  const { canvas, ctx: sctx, image } = surface;
  bars.write(new Uint32Array(image.data.buffer), W, H);
  // The bars sit at the buffer's left edge; only their columns go to the canvas.
  sctx.putImageData(image, first, 0, 0, 0, last - first, H);
  ctx.save();
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(canvas, first, 0, last - first, H, first, 0, last - first, H);
  ctx.restore();
}

// The picture serves when the layer's resolution is within a factor of two of the view's, and a
// line of samples whenever the view is coarser than the layer.
export function pictureServes(layer: Layer, view: View, moving = false): boolean {
  const r = (layer.to - layer.from) / layer.columns / samplesPerPixel(view);
  // Drawing pixel by pixel costs a whole-width image each frame; while the view moves a picture
  // stretched further is not told apart, and the resting view is drawn by the exact rule.
  const [low, high] = moving ? [0.25, 4] : [0.5, 2];
  return (r >= low && r <= high) || (layer.curve && r > 1);
}

// The layer's picture when it serves the view, with the picture's columns under [from, to).
function servingPicture(layer: Layer, view: View, from: number, to: number, target: WaveTarget): { pic: TiledPicture; sx: number; sw: number } | null {
  if (!pictureServes(layer, view, target.moving)) return null;
  const pic = (layer.wave ??= wavePicture(layer, target));
  if (!pic) return null;
  const span = layer.to - layer.from;
  return { pic, sx: ((from - layer.from) / span) * pic.width, sw: ((to - from) / span) * pic.width };
}

// Whether [from, to) of the layer can be drawn from its picture now: it serves the view and its
// tiles there are painted (painting missing ones within the frame's budget).
export function wavePictureReady(layer: Layer, view: View, from: number, to: number, target: WaveTarget): boolean {
  if (layer.cells.count === 0 || layer.cells.channels === 0) return false;
  const serving = servingPicture(layer, view, from, to, target);
  return serving !== null && serving.pic.build(serving.sx, serving.sx + serving.sw, target.pool, target.budget);
}

// Draws [from, to) of the layer into the view: from its picture when that serves and its tiles
// in view are painted (within the frame's budget), else pixel by pixel. False when the picture
// would serve but waits for tiles.
export function drawWavePiece(ctx: CanvasRenderingContext2D, layer: Layer, view: View, from: number, to: number, target: WaveTarget): boolean {
  if (layer.cells.count === 0 || layer.cells.channels === 0) return true;
  const serving = servingPicture(layer, view, from, to, target);
  if (!serving || !serving.pic.build(serving.sx, serving.sx + serving.sw, target.pool, target.budget)) {
    drawWavePixels(ctx, layer, view, from, to, target);
    return serving === null;
  }
  const { pic, sx, sw } = serving;
  const spp = samplesPerPixel(view);
  pic.draw(ctx, sx, sw, (from - view.from) / spp, (to - from) / spp, target.height / target.dpr);
  return true;
}
