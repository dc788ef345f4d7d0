// The shown stretch and the chosen range of a sound, in samples, and the cache of preview
// windows (levels) kept while the user zooms and scrolls. Pure functions: the store's preview
// slice calls them.
import type { WindowFrame } from "./frames";

export interface View {
  from: number;
  to: number;
  width: number; // CSS pixels
}

export interface Selection {
  start: number;
  end: number;
  sync: number;
}

export const MIN_SPAN = 16;
export const MAX_COLUMNS = 8192;
export const MAX_LEVELS = 10;
// A cached level serves a view whose resolution lies within these bounds of its own.
export const FIT_LOW = 0.7;
export const FIT_HIGH = 1.25;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const spanOf = (v: View) => Math.max(1, v.to - v.from);
export const samplesPerPixel = (v: View) => spanOf(v) / Math.max(1, v.width);
export const sampleAt = (v: View, x: number) => v.from + x * samplesPerPixel(v);
export const xOf = (v: View, sample: number) => (sample - v.from) / samplesPerPixel(v);

export const wholeView = (duration: number, width: number): View => ({
  from: 0,
  to: Math.max(1, duration),
  width: Math.max(1, width),
});

// Keeps the view inside the file and at least 16 samples long (or the whole file when shorter).
export function clampView(view: View, duration: number): View {
  const n = Math.max(1, duration);
  const length = clamp(Math.round(spanOf(view)), Math.min(MIN_SPAN, n), n);
  let from = Math.round(view.from);
  if (from + length > n) from = n - length;
  if (from < 0) from = 0;
  return { from, to: from + length, width: view.width };
}

// A view of `span` samples that keeps `anchor` under the pointer at x; a span within two
// samples of the file snaps to the whole file.
export function zoomAbout(anchor: number, x: number, width: number, span: number, duration: number): View {
  const n = Math.max(1, duration);
  const length = clamp(n - Math.round(span) <= 2 ? n : Math.round(span), Math.min(MIN_SPAN, n), n);
  const fraction = clamp(x / Math.max(1, width), 0, 1);
  return clampView({ from: Math.round(anchor - fraction * length), to: Math.round(anchor - fraction * length) + length, width }, duration);
}

export function normaliseSelection(s: Selection, duration: number): Selection {
  const d = Math.max(0, duration);
  const start = clamp(Math.round(Math.min(s.start, s.end)), 0, d);
  const end = clamp(Math.round(Math.max(s.start, s.end)), start, d);
  return { start, end, sync: clamp(Math.round(s.sync), start, end) };
}

// The stretch and resolution of a level, or of a request that will become one.
export interface LevelRange {
  fromFrame: number;
  toFrame: number;
  columns: number;
}

export const levelRange = (frame: WindowFrame): LevelRange => frame.meta;
export const samplesPerColumn = (r: LevelRange) => (r.toFrame - r.fromFrame) / Math.max(1, r.columns);

// A level fits a view when its resolution is close to the view's and its range covers the view
// widened by a quarter span on each side (within the file).
export function levelFits(r: LevelRange, view: View, duration: number): boolean {
  const ratio = samplesPerColumn(r) / samplesPerPixel(view);
  if (!(ratio >= FIT_LOW && ratio <= FIT_HIGH)) return false;
  const quarter = spanOf(view) / 4;
  const from = Math.max(0, view.from - quarter);
  const to = Math.min(Math.max(0, duration), view.to + quarter);
  return r.fromFrame <= from && r.toFrame >= to;
}

// What to ask for to show a view: the view at its resolution with room on both sides, never
// more than 8192 columns.
export function windowRequest(view: View, duration: number): LevelRange {
  const spp = samplesPerPixel(view);
  const span = spanOf(view);
  const extra = Math.max(0, Math.min(span, (MAX_COLUMNS * spp - span) / 2));
  const fromFrame = Math.max(0, Math.floor(view.from - extra));
  const toFrame = Math.min(duration, Math.ceil(view.to + extra));
  const columns = clamp(Math.round((toFrame - fromFrame) / spp), 1, MAX_COLUMNS);
  return { fromFrame, toFrame, columns };
}

const coversFile = (f: WindowFrame) => f.meta.fromFrame === 0 && f.meta.toFrame >= f.meta.frames;

// The cache with a new frame: it replaces levels of the same resolution inside its range; beyond
// ten, the oldest level that does not cover the whole file goes (never the new one).
export function addLevel(levels: WindowFrame[], frame: WindowFrame): WindowFrame[] {
  const spc = samplesPerColumn(frame.meta);
  const kept = levels.filter(
    (l) =>
      !(
        Math.abs(Math.log(samplesPerColumn(l.meta) / spc)) < 0.01 &&
        l.meta.fromFrame >= frame.meta.fromFrame &&
        l.meta.toFrame <= frame.meta.toFrame
      ),
  );
  kept.push(frame);
  while (kept.length > MAX_LEVELS) {
    const oldest = kept.findIndex((l, i) => i < kept.length - 1 && !coversFile(l));
    if (oldest < 0) break;
    kept.splice(oldest, 1);
  }
  return kept;
}
