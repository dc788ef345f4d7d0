// Spectrogram pictures of preview windows: a 256-colour table over the theme's five-colour ramp,
// and one pixel per spectrogram cell with the lowest band at the bottom. The low rows, where
// several rows read one FFT bin, are blended towards the next bin so they show no steps.
import type { WindowFrame } from "../frames";
import type { Rgb } from "./palette";

export const BRIGHTNESS_MIN = 0.25;
export const BRIGHTNESS_MAX = 2.5;

export const clampBrightness = (b: number) => (Number.isFinite(b) ? Math.min(BRIGHTNESS_MAX, Math.max(BRIGHTNESS_MIN, b)) : 1);

// Packs a colour as one opaque little-endian RGBA pixel (the byte order of ImageData).
export const pixel = (r: number, g: number, b: number) => ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;

// Value v maps to the ramp at clamp(v / 255 × brightness, 0, 1), between two neighbouring colours.
export function spectroTable(ramp: readonly Rgb[], brightness: number): Uint32Array {
  const b = clampBrightness(brightness);
  const table = new Uint32Array(256);
  const last = ramp.length - 1;
  for (let v = 0; v < 256; ++v) {
    const at = Math.min(1, Math.max(0, (v / 255) * b)) * last;
    const i = Math.min(last - 1, Math.floor(at));
    const f = at - i;
    const [r0, g0, b0] = ramp[i];
    const [r1, g1, b1] = ramp[i + 1];
    table[v] = pixel(Math.round(r0 + (r1 - r0) * f), Math.round(g0 + (g1 - g0) * f), Math.round(b0 + (b1 - b0) * f));
  }
  return table;
}

// How one picture row is drawn: from its own row, or (a low row sharing its one bin with a
// neighbour) as `1 − weight` of row `a` plus `weight` of row `b`.
export interface RowPlan {
  a: number;
  b: number;
  weight: number;
}

const plans = new Map<string, RowPlan[]>();

// The rows' frequencies and bin ranges as the preview service lays them out: log-spaced from
// minHz to half the rate, each row reading the bins between the geometric means of its
// frequency and its neighbours'.
export function rowPlans(rows: number, sampleRate: number, window: number, minHz: number): RowPlan[] {
  const key = `${rows}/${sampleRate}/${window}/${minHz}`;
  const known = plans.get(key);
  if (known) return known;
  const rate = Math.max(1, sampleRate);
  const u = Math.max(rate / 2, 2 * minHz) / minHz;
  const d = Math.max(1, rows - 1);
  const f = Array.from({ length: rows }, (_, y) => minHz * u ** (y / d));
  const bins = Math.floor(window / 2) + 1;
  const lo: number[] = [];
  const hi: number[] = [];
  for (let y = 0; y < rows; ++y) {
    const lower = Math.sqrt(f[y] * f[y === 0 ? 0 : y - 1]);
    const upper = Math.sqrt(f[y] * f[Math.min(y + 1, rows - 1)]);
    // No row reads the DC bin and none is empty.
    const lo1 = Math.max(1, Math.round((lower * window) / rate));
    const hi1 = Math.max(Math.round((upper * window) / rate), lo1 + 1);
    const l = Math.max(0, Math.min(lo1, bins - 1));
    lo.push(l);
    hi.push(Math.max(Math.min(hi1, bins), l + 1));
  }
  const single = (y: number) => hi[y] - lo[y] === 1;
  const out: RowPlan[] = [];
  for (let y = 0; y < rows; ++y) {
    const shared = single(y) && ((y > 0 && single(y - 1) && lo[y - 1] === lo[y]) || (y + 1 < rows && single(y + 1) && lo[y + 1] === lo[y]));
    if (!shared) {
      out.push({ a: y, b: y, weight: 0 });
      continue;
    }
    let first = y;
    while (first > 0 && single(first - 1) && lo[first - 1] === lo[y]) --first;
    let next = y + 1;
    while (next < rows && lo[next] <= lo[y]) ++next;
    // The row's place inside its bin's span [bin − ½, bin + ½): a ramp from this bin to the next.
    const weight = next < rows ? Math.min(1, Math.max(0, (f[y] * window) / rate - (lo[y] - 0.5))) : 0;
    out.push({ a: first, b: next < rows ? next : first, weight });
  }
  plans.set(key, out);
  return out;
}

export interface SpectroPicture {
  width: number;
  height: number;
  pixels: Uint32Array<ArrayBuffer>; // width × height, the top row first
}

// One pixel per spectrogram column and row of columns [from, to) (all unless given), written
// into `into` when it has the size; null for a window without a spectrogram.
export function spectroImage(frame: WindowFrame, table: Uint32Array, from = 0, to = frame.meta.spectroColumns, into?: Uint32Array<ArrayBuffer>): SpectroPicture | null {
  const { spectroRows: rows, spectroColumns: columns, sampleRate, spectroWindow, spectroMinHz } = frame.meta;
  if (rows === 0 || columns === 0 || frame.spectro.length < rows * columns) return null;
  const x0 = Math.max(0, Math.min(columns, Math.floor(from)));
  const x1 = Math.max(x0, Math.min(columns, Math.ceil(to)));
  const width = x1 - x0;
  if (width === 0) return null;
  const plan = rowPlans(rows, sampleRate, spectroWindow, spectroMinHz);
  const src = frame.spectro;
  const pixels = into && into.length === rows * width ? into : new Uint32Array(rows * width);
  for (let y = 0; y < rows; ++y) {
    const out = (rows - 1 - y) * width;
    const { a, b, weight } = plan[y];
    const rowA = a * columns + x0;
    if (weight === 0 || a === b) {
      for (let x = 0; x < width; ++x) pixels[out + x] = table[src[rowA + x]];
      continue;
    }
    const rowB = b * columns + x0;
    for (let x = 0; x < width; ++x) {
      const va = src[rowA + x];
      pixels[out + x] = table[Math.round(va + (src[rowB + x] - va) * weight)];
    }
  }
  return { width, height: rows, pixels };
}
