// What the wave area can draw from: the sketch and the cached preview windows as layers, which
// of them shows each stretch of the view (cheapest first), and the 120 ms cross-fade of a layer
// that has just arrived.
import type { SketchFrame, WindowFrame } from "../frames";
import { samplesPerPixel, type View } from "../view";
import type { TiledPicture } from "./tiles";

export const FADE_MS = 120;

// Per-cell minimum and maximum of each channel over equal cells across the layer's range, and
// the colour cells over the same range.
export interface Cells {
  count: number;
  channels: number;
  low: Int8Array | Int16Array; // channels × count, channel-major
  high: Int8Array | Int16Array;
  scale: number; // amplitude of one unit
  rgb: Uint8Array;
  colors: number;
  readyColors: number; // colour cells at or beyond this one are not computed yet
}

export interface Layer {
  frame: SketchFrame | WindowFrame;
  from: number;
  to: number;
  columns: number;
  bornAt: number | null;
  fallback: boolean;
  cells: Cells;
  curve: boolean; // one value a point ("samples" windows): drawn as a line
  exact: boolean; // bars that bridge to their neighbour ("exact" windows)
  hasSpectro: boolean;
  wave: TiledPicture | null;
  spectro: TiledPicture | null;
}

export function sketchLayer(frame: SketchFrame): Layer {
  const m = frame.meta;
  return {
    frame,
    from: 0,
    to: Math.max(1, m.frames),
    columns: Math.max(1, m.columns),
    bornAt: null,
    fallback: true,
    cells: { count: m.columns, channels: m.channels, low: frame.min, high: frame.max, scale: 1 / 127, rgb: frame.rgb, colors: m.colors, readyColors: m.readyColors },
    curve: false,
    exact: false,
    hasSpectro: false,
    wave: null,
    spectro: null,
  };
}

export function windowLayer(frame: WindowFrame, bornAt: number | null): Layer {
  const m = frame.meta;
  const curve = m.wave === "samples";
  return {
    frame,
    from: m.fromFrame,
    to: Math.max(m.fromFrame + 1, m.toFrame),
    columns: Math.max(1, m.columns),
    bornAt,
    fallback: false,
    cells: {
      count: m.points,
      channels: m.channels,
      low: frame.low,
      high: curve ? frame.low : frame.high,
      scale: 1 / 16384,
      rgb: frame.rgb,
      colors: m.columns,
      readyColors: m.columns,
    },
    curve,
    exact: m.wave === "exact",
    hasSpectro: m.spectroRows > 0 && m.spectroColumns > 0,
    wave: null,
    spectro: null,
  };
}

// The layer's samples per column over the view's samples per pixel.
export const resolutionRatio = (layer: Layer, view: View) => (layer.to - layer.from) / layer.columns / samplesPerPixel(view);

// Coarser than the view costs its ratio; finer costs a little above 1, so the nearest finer one
// still beats any coarser one. The sketch costs a hair more, so an equal window wins.
export function layerCost(layer: Layer, view: View): number {
  const r = resolutionRatio(layer, view);
  const cost = r >= 1 ? r : 1 + (1 - r) * 0.2;
  return layer.fallback ? cost * (1 + 1e-6) + 1e-9 : cost;
}

// 0 … 1 through the cross-fade; null when the layer is not fading.
export function fadeAge(layer: Layer, now: number): number | null {
  if (layer.bornAt === null) return null;
  const a = (now - layer.bornAt) / FADE_MS;
  return a >= 0 && a < 1 ? a : a < 0 ? 0 : null;
}

export interface Piece {
  layer: Layer;
  from: number;
  to: number;
  alpha: number;
}

interface Gap {
  from: number;
  to: number;
  alpha: number; // what is left for the layers beneath
}

// Which layer draws each stretch of [view.from, view.to]: the cheapest first (of equal costs the
// later layer), each taking what is still uncovered. A fading layer draws at min(1, 2a) and
// leaves its stretch to the layers beneath at min(1, 2(1 − a)). Answers the pieces worst first,
// the order to draw them in.
export function coverView(layers: readonly Layer[], view: View, now: number): Piece[] {
  const order = layers.map((layer, i) => ({ layer, i, cost: layerCost(layer, view) })).sort((a, b) => a.cost - b.cost || b.i - a.i);
  let gaps: Gap[] = view.to > view.from ? [{ from: view.from, to: view.to, alpha: 1 }] : [];
  const taken: Piece[][] = [];
  for (const { layer } of order) {
    if (gaps.length === 0) break;
    const age = fadeAge(layer, now);
    const shown = age === null ? 1 : Math.min(1, 2 * age);
    const left = age === null ? 0 : Math.min(1, 2 * (1 - age));
    const next: Gap[] = [];
    const pieces: Piece[] = [];
    for (const g of gaps) {
      const from = Math.max(g.from, layer.from);
      const to = Math.min(g.to, layer.to);
      if (to <= from) {
        next.push(g);
        continue;
      }
      if (shown * g.alpha > 0) pieces.push({ layer, from, to, alpha: shown * g.alpha });
      if (g.from < from) next.push({ from: g.from, to: from, alpha: g.alpha });
      if (left * g.alpha > 0) next.push({ from, to, alpha: left * g.alpha });
      if (to < g.to) next.push({ from: to, to: g.to, alpha: g.alpha });
    }
    gaps = next;
    taken.push(pieces);
  }
  return taken.reverse().flat();
}

export interface LayerSource {
  fileId: number | null;
  mode: string;
  brightness: number;
  sketch: SketchFrame | null;
  levels: readonly WindowFrame[];
}

// The renderer's layers, kept in step with the store: one for the sketch, one per cached level
// (in the cache's order), each keeping its pictures until they no longer fit.
export class LayerSet {
  sketch: Layer | null = null;
  levels: Layer[] = [];
  // Told of every picture the set lets go of, so its canvases can serve again.
  constructor(private release: (picture: TiledPicture) => void = () => {}) {}
  private fileId: number | null = null;
  private mode = "";
  private brightness = Number.NaN;

  // Answers whether the pictures of the layers that stayed were dropped.
  update(source: LayerSource, now: number): boolean {
    const fileChanged = source.fileId !== this.fileId;
    const looks = fileChanged || source.mode !== this.mode || source.brightness !== this.brightness;
    this.fileId = source.fileId;
    this.mode = source.mode;
    this.brightness = source.brightness;
    if (looks) {
      this.dropPictures();
      this.sketch = null;
      if (fileChanged) this.levels = [];
      // The levels that stay show at once in their new looks, without a cross-fade.
      for (const l of this.levels) l.bornAt = null;
    }
    if (source.sketch === null) this.sketch = this.drop(this.sketch);
    else if (this.sketch?.frame !== source.sketch) {
      this.drop(this.sketch);
      this.sketch = sketchLayer(source.sketch);
    }
    const known = new Map(this.levels.map((l) => [l.frame, l]));
    const next: Layer[] = [];
    for (const frame of source.levels) {
      const old = known.get(frame);
      if (old) {
        next.push(old);
        continue;
      }
      // The first picture of a sound shows at once; later ones fade in over what was there.
      const over = this.sketch !== null || next.length > 0 || this.levels.length > 0;
      next.push(windowLayer(frame, over ? now : null));
    }
    for (const l of this.levels) if (!next.includes(l)) this.drop(l);
    this.levels = next;
    return looks;
  }

  private drop(layer: Layer | null): null {
    if (layer?.wave) this.release(layer.wave);
    if (layer?.spectro) this.release(layer.spectro);
    if (layer) layer.wave = layer.spectro = null;
    return null;
  }

  all(): Layer[] {
    return this.sketch ? [this.sketch, ...this.levels] : [...this.levels];
  }

  dropPictures(): void {
    for (const l of this.all()) this.drop(l);
  }

  // Every level shows at full strength from now on: what a moving view draws.
  endFades(): void {
    for (const l of this.levels) l.bornAt = null;
  }

  fading(now: number): boolean {
    return this.levels.some((l) => fadeAge(l, now) !== null);
  }
}
