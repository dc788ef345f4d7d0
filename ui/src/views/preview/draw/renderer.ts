// The wave area's drawing: a static canvas with the picture, a cursor canvas with the playhead,
// and the ruler's tick and flag canvases. The owner hands in the whole drawing input whenever the
// store changes; the renderer marks what that dirties and redraws it on the next animation frame
// (one frame at a time). Canvases are sized in device pixels and drawn in CSS pixels.
import type { SketchFrame, WindowFrame } from "../frames";
import { samplesPerPixel, type Selection, type View } from "../view";
import { coverView, LayerSet, type Layer, type Piece } from "./layers";
import type { PreviewPalette } from "./palette";
import { drawFlag, drawRuler, RULER_HEIGHT, rulerTicks } from "./ruler";
import { clampBrightness, spectroImage, spectroTable } from "./sonogram";
import { Budget, makeCanvas, TiledPicture, TilePool, type MakeCanvas } from "./tiles";
import { drawWavePiece, lanesOf, Scratch, wavePictureReady, type Lane, type WaveTarget } from "./wave";

// The fades of the spot controls drawn over the wave, in samples.
export interface FadesOverlay {
  fades: ReadonlyArray<{ from: number; to: number; rising: boolean }>;
  label: string | null;
  // The attack and release ramps of the envelope, when it is on; gain(t) for t in [0, 1].
  envelope: { attack: { from: number; to: number }; release: { from: number; to: number }; gain: (t: number) => number } | null;
}

export interface DrawInput {
  fileId: number | null;
  channels: number;
  sampleRate: number;
  view: View;
  selection: Selection;
  handles: { from: number; to: number } | null;
  sketch: SketchFrame | null;
  levels: readonly WindowFrame[];
  mode: string; // "waveSpectro", "wave" or "spectro"
  brightness: number;
  fades: FadesOverlay | null;
  enabled: readonly number[] | null; // channels on; null for all
  markers: readonly number[];
  syncLabel: string | null;
  frameRate: number | null; // the ruler counts frames at this rate; null for time
  playhead: number | null;
  playing: boolean;
}

export interface Clock {
  now(): number;
  requestFrame(run: () => void): number;
  cancelFrame(id: number): void;
  // Runs `run` once the page has shown the current frame. Without it tiles are painted inside
  // frames only.
  afterFrame?(run: () => void): void;
}

// A task posted from a frame runs after the page has drawn and committed that frame; an idle
// callback, where the page has them, also waits for the other tasks queued by then.
const afterFrame = (() => {
  if (typeof requestIdleCallback === "function") return (run: () => void) => void requestIdleCallback(run, { timeout: 50 });
  if (typeof MessageChannel !== "function") return undefined;
  return (run: () => void) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      run();
    };
    channel.port2.postMessage(null);
  };
})();

export const browserClock: Clock = {
  now: () => performance.now(),
  requestFrame: (run) => requestAnimationFrame(() => run()),
  cancelFrame: (id) => cancelAnimationFrame(id),
  afterFrame,
};

export interface Canvases {
  wave: HTMLCanvasElement;
  cursor: HTMLCanvasElement;
  ticks: HTMLCanvasElement;
  flag: HTMLCanvasElement;
}

const STATIC_KEYS = ["fileId", "channels", "view", "selection", "handles", "sketch", "levels", "mode", "brightness", "fades", "enabled", "markers", "syncLabel"] as const;
const CURSOR_KEYS = ["view", "playhead", "playing"] as const;
const RULER_KEYS = ["view", "frameRate", "sampleRate"] as const;

// Equal values, arrays with equal items, or records with equal fields (one level down).
function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== "object" || typeof b !== "object") return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => v === b[i]);
  }
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => (a as Record<string, unknown>)[k] === (b as Record<string, unknown>)[k]);
}

const changed = (keys: readonly (keyof DrawInput)[], a: DrawInput | null, b: DrawInput) => a === null || keys.some((k) => !same(a[k], b[k]));

const EDGE_W = 10;
const EDGE_H = 8;
const MARKER_W = 6;
const MARKER_H = 5;
const MARKER_SLACK_PX = 3;
const SYNC_SLACK_PX = 4;
const SYNC_FLAG = 9;
const FADE_BAND = 18;
const FADE_LABEL_MIN_SELECTION_PX = 70;
const ENVELOPE_POINTS = 25;
// How long a frame may spend painting picture tiles beyond the first one.
const BUILD_BUDGET_MS = 2;
// Tiles a moving frame left wanting are painted once it is shown, until this long after the
// frame began, so that the next frame (16.7 ms after it) starts on time.
const AFTER_FRAME_UNTIL_MS = 12;
// How long the view must rest before its picture is drawn by the exact rules.
const SETTLE_MS = 120;

// The length of view the pieces cover together.
function coverage(pieces: readonly Piece[]): number {
  const spans = pieces.map((p) => [p.from, p.to] as const).sort((a, b) => a[0] - b[0]);
  let total = 0;
  let reach = -Infinity;
  for (const [from, to] of spans) {
    if (to <= reach) continue;
    total += to - Math.max(from, reach);
    reach = to;
  }
  return total;
}

export interface Fonts {
  ui: string;
  mono: string;
}

export class WaveRenderer {
  readonly layers: LayerSet;
  private input: DrawInput | null = null;
  private dirty = { static: true, cursor: true, ruler: true };
  private pending: number | null = null;
  private width = 0; // CSS pixels
  private height = 0;
  private dpr = 1;
  private table: { brightness: number; colours: Uint32Array } | null = null;
  private readonly pool: TilePool;
  private readonly scratch: Scratch;
  // Set while a frame left tiles in view unpainted: the next frame goes on with them.
  private unfinished = false;
  // Where the cursor and flag canvases last put the playhead.
  private cursorSeen: string | null = null;
  // The view of the last static picture, when a static draw last saw it move, and whether the
  // picture on screen was drawn for a moving view: once the view has rested for SETTLE_MS it is
  // drawn again by the exact rules, smoothed.
  private staticView: View | null = null;
  private movedAt = -Infinity;
  private rough = false;
  // The tiles the last moving frame could not wait for, while a paint after it is queued.
  private wanted: { tiles: Budget["wanted"]; until: number } | null = null;

  constructor(
    private canvases: Canvases,
    private palette: PreviewPalette,
    private fonts: Fonts,
    private clock: Clock = browserClock,
    make: MakeCanvas = makeCanvas,
  ) {
    this.pool = new TilePool(make);
    this.scratch = new Scratch(this.pool);
    this.layers = new LayerSet((picture) => picture.release(this.pool));
  }

  setInput(input: DrawInput): void {
    const before = this.input;
    if (changed(STATIC_KEYS, before, input)) this.dirty.static = true;
    if (changed(CURSOR_KEYS, before, input)) this.dirty.cursor = true;
    if (changed(RULER_KEYS, before, input)) this.dirty.ruler = true;
    this.input = input;
    if (this.dirty.static) this.layers.update(input, this.clock.now());
    this.schedule();
  }

  // The wave area's size in CSS pixels and the device pixel ratio: every canvas is resized and
  // every cached picture goes.
  resize(width: number, height: number, dpr: number): void {
    const w = Math.max(0, Math.round(width));
    const h = Math.max(0, Math.round(height));
    const r = dpr > 0 && Number.isFinite(dpr) ? dpr : 1;
    if (w === this.width && h === this.height && r === this.dpr) return;
    this.width = w;
    this.height = h;
    this.dpr = r;
    const size = (c: HTMLCanvasElement, ch: number) => {
      c.width = Math.round(w * r);
      c.height = Math.round(ch * r);
    };
    size(this.canvases.wave, h);
    size(this.canvases.cursor, h);
    size(this.canvases.ticks, RULER_HEIGHT);
    size(this.canvases.flag, RULER_HEIGHT);
    this.layers.dropPictures();
    this.cursorSeen = null;
    this.staticView = null;
    this.movedAt = -Infinity;
    this.rough = false;
    this.dirty = { static: true, cursor: true, ruler: true };
    this.schedule();
  }

  private readonly tileArrived = () => {
    this.dirty.static = true;
    this.schedule();
  };

  // Draws what is dirty now instead of on the coming frame: for an owner that changes the input
  // inside an animation frame of its own.
  flush(): void {
    if (this.pending === null) return;
    this.clock.cancelFrame(this.pending);
    this.pending = null;
    this.draw();
  }

  // Marks everything dirty and draws now: for measurements.
  redrawAll(): void {
    this.dirty = { static: true, cursor: true, ruler: true };
    this.cursorSeen = null;
    this.draw();
  }

  destroy(): void {
    if (this.pending !== null) this.clock.cancelFrame(this.pending);
    this.pending = null;
    this.wanted = null;
  }

  // A picture drawn for a moving view keeps frames coming until it is drawn at rest.
  private schedule(): void {
    if (this.pending !== null || !(this.dirty.static || this.dirty.cursor || this.dirty.ruler || this.rough)) return;
    this.pending = this.clock.requestFrame(() => {
      this.pending = null;
      this.draw();
    });
  }

  // One frame: what is dirty is drawn; a fading layer keeps the static picture dirty.
  draw(): void {
    const input = this.input;
    if (input === null || this.width === 0 || this.height === 0) return;
    const now = this.clock.now();
    const view: View = { from: input.view.from, to: input.view.to, width: this.width };
    if (this.rough && now - this.movedAt >= SETTLE_MS) this.dirty.static = true;
    if (this.dirty.static) {
      const ctx = this.context(this.canvases.wave);
      this.unfinished = false;
      // Smooth scaling and the pixel-by-pixel wave cost a software-rasterised page most of a
      // frame; while the view zooms or pans nobody sees the difference, so only a resting view
      // gets them.
      const last = this.staticView;
      if (last !== null && (last.from !== view.from || last.to !== view.to || last.width !== view.width)) this.movedAt = now;
      const moving = now - this.movedAt < SETTLE_MS;
      // A cross-fade doubles the pixels of every frame it lasts, and a zoom brings a new level
      // every few frames; in a picture that is being scaled anyway a level coming in at once is
      // not seen as a jump. A resting view fades its new levels in.
      if (moving) this.layers.endFades();
      if (ctx) {
        ctx.imageSmoothingEnabled = !moving;
        this.drawStatic(ctx, input, view, now, moving);
        this.staticView = view;
        this.rough = moving;
      }
      this.dirty.static = this.unfinished || this.layers.fading(now);
    }
    if (this.dirty.cursor) {
      // A view change that leaves the playhead where it was (or out of sight) changes nothing
      // here: a canvas left alone costs the page nothing to show again.
      const x = input.playhead === null ? null : Math.round(((input.playhead - view.from) / samplesPerPixel(view)) * this.dpr);
      const seen = x === null || x < -8 * this.dpr || x > (this.width + 8) * this.dpr ? "none" : `${x}/${input.playing ? input.playhead : ""}`;
      if (seen !== this.cursorSeen) {
        const cursor = this.context(this.canvases.cursor);
        if (cursor) this.drawCursor(cursor, input, view);
        const flag = this.context(this.canvases.flag);
        if (flag) drawFlag(flag, this.width, view, input.playhead, input.playing, input.sampleRate, this.palette, this.fonts.mono);
        this.cursorSeen = seen;
      }
      this.dirty.cursor = false;
    }
    if (this.dirty.ruler) {
      const ticks = this.context(this.canvases.ticks);
      if (ticks) drawRuler(ticks, this.width, input.fileId === null ? [] : rulerTicks(view, input.sampleRate, input.frameRate), this.palette, this.fonts.mono);
      this.dirty.ruler = false;
    }
    this.schedule();
  }

  // The picture and the ruler's ticks paint their whole canvas: opaque ones spare the page the
  // blending of every pixel. The playhead and the flag lie over them and keep their alpha.
  private context(canvas: HTMLCanvasElement): CanvasRenderingContext2D | null {
    if (canvas.width === 0 || canvas.height === 0) return null;
    const opaque = canvas === this.canvases.wave || canvas === this.canvases.ticks;
    const ctx = canvas.getContext("2d", { alpha: !opaque });
    ctx?.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    return ctx;
  }

  private colours(brightness: number): Uint32Array {
    const b = clampBrightness(brightness);
    if (this.table?.brightness !== b) this.table = { brightness: b, colours: spectroTable(this.palette.ramp, b) };
    return this.table.colours;
  }

  private spectroPicture(layer: Layer, brightness: number): TiledPicture | null {
    if (layer.spectro) return layer.spectro;
    const frame = layer.frame as WindowFrame;
    const { spectroColumns, spectroRows } = frame.meta;
    if (spectroColumns === 0 || spectroRows === 0) return null;
    const table = this.colours(brightness);
    layer.spectro = new TiledPicture(
      spectroColumns,
      spectroRows,
      (x0, x1) => {
        const image = this.scratch.image(x1 - x0, spectroRows);
        return spectroImage(frame, table, x0, x1, new Uint32Array(image.data.buffer)) && image;
      },
      this.tileArrived,
    );
    return layer.spectro;
  }

  // The spectrogram's pieces from the layers whose tiles in view are painted; a layer still
  // short of some leaves its stretch to the layers beneath until a later frame.
  private spectroPieces(layers: Layer[], view: View, now: number, brightness: number, budget: Budget): Piece[] {
    let candidates = layers;
    for (;;) {
      const pieces = coverView(candidates, view, now);
      const short = pieces.find((piece) => {
        const pic = this.spectroPicture(piece.layer, brightness);
        const span = piece.layer.to - piece.layer.from;
        return !pic?.build(((piece.from - piece.layer.from) / span) * pic.width, ((piece.to - piece.layer.from) / span) * pic.width, this.pool, budget);
      });
      if (!short) return pieces;
      this.unfinished = true;
      candidates = candidates.filter((l) => l !== short.layer);
    }
  }

  // While the view moves, a layer that would be drawn pixel by pixel (its picture does not serve
  // or its tiles are still painting) leaves its stretch to the layers beneath, as long as those
  // still cover all of it: painting whole-width images every frame is what makes a zoom stutter.
  private readyWavePieces(layers: Layer[], pieces: Piece[], view: View, now: number, target: WaveTarget): Piece[] {
    const covered = coverage(pieces);
    let candidates = layers;
    for (;;) {
      const short = pieces.find((piece) => !wavePictureReady(piece.layer, view, piece.from, piece.to, target));
      if (!short) return pieces;
      const rest = candidates.filter((l) => l !== short.layer);
      const next = coverView(rest, view, now);
      if (coverage(next) < covered) return pieces;
      this.unfinished = true;
      candidates = rest;
      pieces = next;
    }
  }

  private drawStatic(ctx: CanvasRenderingContext2D, input: DrawInput, view: View, now: number, moving: boolean): void {
    const W = this.width;
    const H = this.height;
    const p = this.palette;
    const spp = samplesPerPixel(view);
    const xOf = (sample: number) => (sample - view.from) / spp;
    ctx.globalAlpha = 1;
    ctx.clearRect(0, 0, W, H);
    ctx.fillStyle = p.background;
    ctx.fillRect(0, 0, W, H);
    // A level without columns or channels has nothing to show and covers nothing.
    const layers = this.layers.all().filter((l) => l.cells.count > 0 && l.cells.channels > 0);
    const showWave = input.mode !== "spectro";
    // While the view moves, copying new tiles into bitmaps would lengthen the frames that must
    // keep up with the wheel: they are painted after the frame, in the time left before the next.
    const budget = new Budget(() => this.clock.now(), now + BUILD_BUDGET_MS, moving && this.clock.afterFrame !== undefined);
    if (input.mode !== "wave") {
      const spectral = this.layers.all().filter((l) => l.hasSpectro);
      for (const piece of this.spectroPieces(spectral, view, now, input.brightness, budget)) {
        const pic = piece.layer.spectro!;
        const span = piece.layer.to - piece.layer.from;
        ctx.globalAlpha = piece.alpha;
        pic.draw(ctx, ((piece.from - piece.layer.from) / span) * pic.width, ((piece.to - piece.from) / span) * pic.width, xOf(piece.from), (piece.to - piece.from) / spp, H);
      }
      ctx.globalAlpha = 1;
    }
    if (input.handles && input.handles.to > input.handles.from) {
      ctx.fillStyle = p.handles;
      ctx.fillRect(xOf(input.handles.from), 0, (input.handles.to - input.handles.from) / spp, H);
    }
    const { start, end, sync } = input.selection;
    if (end > start) {
      ctx.fillStyle = p.selection;
      ctx.fillRect(xOf(start), 0, (end - start) / spp, H);
    }
    let lanes: Lane[] = [];
    if (showWave) {
      let pieces = coverView(layers, view, now);
      if (pieces.length > 0) lanes = lanesOf(input.channels, H, input.enabled);
      // The lines lie under the wave: a quiet channel's trace is a pixel high, and its own axis
      // drawn over it would hide it whole.
      this.drawLaneLines(ctx, lanes, W);
      const target = { width: Math.round(W * this.dpr), height: Math.round(H * this.dpr), dpr: this.dpr, lanes, placeholder: p.placeholder, pool: this.pool, budget, scratch: this.scratch, onReady: this.tileArrived, moving };
      if (moving) pieces = this.readyWavePieces(layers, pieces, view, now, target);
      for (const piece of pieces) {
        ctx.globalAlpha = piece.alpha;
        if (!drawWavePiece(ctx, piece.layer, view, piece.from, piece.to, target)) this.unfinished = true;
      }
      ctx.globalAlpha = 1;
    }
    if (end > start) {
      ctx.fillStyle = p.edge;
      for (const x of [xOf(start), xOf(end)]) {
        triangle(ctx, x - EDGE_W / 2, 0, x + EDGE_W / 2, 0, x, EDGE_H);
        triangle(ctx, x - EDGE_W / 2, H, x + EDGE_W / 2, H, x, H - EDGE_H);
      }
    }
    if (budget.wanted.length > 0) this.paintAfterFrame(budget.wanted, now + AFTER_FRAME_UNTIL_MS);
    this.drawLanes(ctx, lanes, W);
    if (input.fades) this.drawFades(ctx, input.fades, xOf, (end - start) / spp, H);
    ctx.fillStyle = p.markerLine;
    const shownMarkers = input.markers.map(xOf).filter((x) => x >= -MARKER_SLACK_PX && x <= W + MARKER_SLACK_PX);
    for (const x of shownMarkers) ctx.fillRect(Math.round(x), 0, 1, H);
    ctx.fillStyle = p.marker;
    for (const x of shownMarkers) triangle(ctx, x - MARKER_W / 2, H, x + MARKER_W / 2, H, x, H - MARKER_H);
    const sx = xOf(sync);
    if (sx >= -SYNC_SLACK_PX && sx <= W + SYNC_SLACK_PX) {
      ctx.fillStyle = p.sync;
      ctx.fillRect(sx - 1, 0, 2, H);
      triangle(ctx, sx, 0, sx + SYNC_FLAG, 0, sx, SYNC_FLAG);
      if (input.syncLabel) {
        ctx.font = `9px ${this.fonts.ui}`;
        ctx.textBaseline = "top";
        const w = ctx.measureText(input.syncLabel).width;
        ctx.fillText(input.syncLabel, sx + 12 + w <= W ? sx + 12 : sx - 12 - w, 2);
      }
    }
  }

  // Paints what a deferring frame wanted once it is shown, while there is time before `until`;
  // only the newest frame's wishes count. A frame that ran late leaves them to the next one.
  private paintAfterFrame(wanted: Budget["wanted"], until: number): void {
    const queued = this.wanted !== null;
    this.wanted = { tiles: wanted, until };
    if (queued) return;
    this.clock.afterFrame?.(() => {
      const due = this.wanted;
      this.wanted = null;
      if (due === null || this.clock.now() >= due.until) return; // destroyed meanwhile, or no time
      const budget = new Budget(() => this.clock.now(), due.until);
      for (const { picture, c0, c1 } of due.tiles) picture.build(c0, c1, this.pool, budget);
      // Tiles painted in place (where the page makes no bitmaps) are there for the next frame.
      this.tileArrived();
    });
  }

  // Each lane's axis through its middle and the line between it and the lane above.
  private drawLaneLines(ctx: CanvasRenderingContext2D, lanes: readonly Lane[], W: number): void {
    ctx.fillStyle = this.palette.axis;
    lanes.forEach((lane, i) => {
      ctx.fillRect(0, Math.floor(lane.top + lane.height / 2), W, 1);
      if (i > 0) ctx.fillRect(0, Math.floor(lane.top), W, 1);
    });
  }

  // The veils of switched-off channels and the lanes' labels, over the wave.
  private drawLanes(ctx: CanvasRenderingContext2D, lanes: readonly Lane[], W: number): void {
    const p = this.palette;
    if (lanes.length < 2) return;
    ctx.fillStyle = p.veil;
    for (const lane of lanes) if (lane.muted) ctx.fillRect(0, lane.top, W, lane.height);
    ctx.fillStyle = p.laneLabel;
    ctx.font = `9px ${this.fonts.ui}`;
    ctx.textBaseline = "top";
    for (const lane of lanes) if (lane.label) ctx.fillText(lane.label, 4, lane.top + 3);
  }

  private drawFades(ctx: CanvasRenderingContext2D, overlay: FadesOverlay, xOf: (s: number) => number, selectionPx: number, H: number): void {
    const p = this.palette;
    ctx.fillStyle = p.fadeFill;
    ctx.strokeStyle = p.fadeStroke;
    ctx.lineWidth = 1.5;
    let labelAt: number | null = null;
    for (const f of overlay.fades) {
      let x0 = xOf(f.from);
      let x1 = xOf(f.to);
      if (x1 - x0 < 2) {
        const mid = (x0 + x1) / 2;
        x0 = mid - 1;
        x1 = mid + 1;
      }
      ctx.beginPath();
      if (f.rising) {
        ctx.moveTo(x0, FADE_BAND);
        ctx.lineTo(x1, 0);
        ctx.lineTo(x1, FADE_BAND);
        labelAt = x1 + 4;
      } else {
        ctx.moveTo(x0, 0);
        ctx.lineTo(x1, FADE_BAND);
        ctx.lineTo(x0, FADE_BAND);
      }
      ctx.closePath();
      ctx.fill();
      ctx.stroke();
    }
    if (overlay.label && labelAt !== null && selectionPx > FADE_LABEL_MIN_SELECTION_PX) {
      ctx.fillStyle = p.fadeStroke;
      ctx.font = `9px ${this.fonts.ui}`;
      ctx.textBaseline = "top";
      ctx.fillText(overlay.label, labelAt, 2);
    }
    const env = overlay.envelope;
    if (!env) return;
    ctx.strokeStyle = p.fadeStroke;
    ctx.lineWidth = 1;
    const ramp = (from: number, to: number, up: boolean) => {
      ctx.beginPath();
      for (let i = 0; i < ENVELOPE_POINTS; ++i) {
        const t = i / (ENVELOPE_POINTS - 1);
        const x = xOf(from + (to - from) * t);
        const y = H - env.gain(up ? t : 1 - t) * H;
        if (i === 0) ctx.moveTo(x, y);
        else ctx.lineTo(x, y);
      }
      ctx.stroke();
    };
    ramp(env.attack.from, env.attack.to, true);
    ramp(env.release.from, env.release.to, false);
  }

  private drawCursor(ctx: CanvasRenderingContext2D, input: DrawInput, view: View): void {
    ctx.clearRect(0, 0, this.width, this.height);
    if (input.playhead === null) return;
    const x = (input.playhead - view.from) / samplesPerPixel(view);
    if (x < 0 || x >= this.width) return;
    ctx.fillStyle = this.palette.playhead;
    ctx.fillRect(Math.floor(x), 0, 1, this.height);
  }
}

function triangle(ctx: CanvasRenderingContext2D, x0: number, y0: number, x1: number, y1: number, x2: number, y2: number): void {
  ctx.beginPath();
  ctx.moveTo(x0, y0);
  ctx.lineTo(x1, y1);
  ctx.lineTo(x2, y2);
  ctx.closePath();
  ctx.fill();
}
