// The ruler over the wave: ticks with labels in time (samples below a millisecond, then
// minutes:seconds) or in workstation frames (minutes:seconds:frames), minor divisions, and the
// playhead's flag with its time box while playing.
import { samplesPerPixel, type View } from "../view";
import type { PreviewPalette } from "./palette";

export const RULER_HEIGHT = 18;
// A labelled tick's spacing is at least this, and its label (6 px a character) plus 10 px.
const MIN_SPACING_PX = 28;
const CHAR_PX = 6;
const LABEL_GAP_PX = 10;
const MINOR_MIN_PX = 5;

const SAMPLE_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500];
const SECOND_STEPS = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
const FRAME_STEPS = [1, 2, 5, 10];
const FRAME_SECOND_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];

// A rate within 0.001 of n × 1000/1001 is exactly that (29.97 is 30000/1001); any other counts
// to the thousandth.
export function exactFrameRate(fps: number): number {
  const n = Math.round((fps * 1001) / 1000);
  if (n > 0 && Math.abs(fps - (n * 1000) / 1001) < 0.001) return (n * 1000) / 1001;
  return Math.round(fps * 1000) / 1000;
}

const two = (n: number) => String(n).padStart(2, "0");

// Minutes and seconds with `decimals`, hours first when there are any.
export function timeLabel(seconds: number, decimals: number): string {
  const unit = 10 ** decimals;
  const total = Math.round(Math.max(0, seconds) * unit);
  const whole = Math.floor(total / unit);
  const h = Math.floor(whole / 3600);
  const m = Math.floor(whole / 60) % 60;
  const s = two(whole % 60) + (decimals > 0 ? `.${String(total % unit).padStart(decimals, "0")}` : "");
  return h > 0 ? `${h}:${two(m)}:${s}` : `${m}:${s}`;
}

// Minutes, seconds and frames of a frame count at a timecode of `perSecond` frames a second.
export function frameLabel(frame: number, perSecond: number): string {
  const f = Math.max(0, Math.round(frame));
  const whole = Math.floor(f / perSecond);
  const h = Math.floor(whole / 3600);
  const m = Math.floor(whole / 60) % 60;
  const rest = `${two(whole % 60)}:${two(f % perSecond)}`;
  return h > 0 ? `${h}:${two(m)}:${rest}` : `${m}:${rest}`;
}

const leadingDigit = (v: number) => Math.floor(v / 10 ** Math.floor(Math.log10(v) + 1e-9) + 1e-9);
const partsOf = (v: number) => (leadingDigit(v) === 2 ? 2 : 5);

export interface RulerStep {
  step: number; // samples between labelled ticks
  parts: number; // minor divisions of a step (1: none)
  label: (sample: number) => string;
}

function candidates(sampleRate: number, frameRate: number | null): RulerStep[] {
  const rate = Math.max(1, sampleRate);
  if (frameRate !== null && frameRate > 0) {
    const exact = exactFrameRate(frameRate);
    const perSecond = Math.max(1, Math.round(exact));
    const samplesPerFrame = rate / exact;
    const label = (sample: number) => frameLabel(sample / samplesPerFrame, perSecond);
    return [
      ...FRAME_STEPS.map((k) => ({ step: k * samplesPerFrame, parts: k, label })),
      ...FRAME_SECOND_STEPS.map((s) => ({ step: s * perSecond * samplesPerFrame, parts: partsOf(s), label })),
    ];
  }
  const samples = SAMPLE_STEPS.filter((n) => n / rate < 0.001).map((n) => ({
    step: n,
    parts: partsOf(n),
    label: (sample: number) => String(Math.round(sample)),
  }));
  const seconds = SECOND_STEPS.map((s) => {
    const decimals = s >= 1 ? 0 : s >= 0.1 ? 1 : s >= 0.01 ? 2 : 3;
    return { step: s * rate, parts: partsOf(s), label: (sample: number) => timeLabel(sample / rate, decimals) };
  });
  return [...samples, ...seconds];
}

// The first candidate at least 28 px apart, with no more ticks than pixels, and wide enough for
// its widest label; the coarsest when none is.
export function rulerStep(view: View, sampleRate: number, frameRate: number | null): RulerStep {
  const spp = samplesPerPixel(view);
  const span = Math.max(1, view.to - view.from);
  const all = candidates(sampleRate, frameRate);
  for (const c of all) {
    const spacing = c.step / spp;
    if (spacing < MIN_SPACING_PX || span / c.step > view.width) continue;
    const first = Math.ceil(view.from / c.step) * c.step;
    const last = Math.floor(view.to / c.step) * c.step;
    const widest = Math.max(c.label(first).length, c.label(Math.max(first, last)).length);
    if (spacing >= widest * CHAR_PX + LABEL_GAP_PX) return c;
  }
  return all[all.length - 1];
}

export interface Tick {
  x: number;
  label: string | null;
}

// Labelled ticks across the view and the minor ones between them that are 5 px or more apart.
export function rulerTicks(view: View, sampleRate: number, frameRate: number | null): Tick[] {
  const { step, parts, label } = rulerStep(view, sampleRate, frameRate);
  const spp = samplesPerPixel(view);
  const minor = parts > 1 && step / parts / spp >= MINOR_MIN_PX ? parts : 1;
  const ticks: Tick[] = [];
  const first = Math.floor(view.from / step);
  const last = Math.ceil(view.to / step);
  for (let k = first; k <= last; ++k) {
    for (let j = 0; j < minor; ++j) {
      const at = (k + j / minor) * step;
      if (at < view.from || at > view.to) continue;
      ticks.push({ x: (at - view.from) / spp, label: j === 0 ? label(at) : null });
    }
  }
  return ticks;
}

type Context = CanvasRenderingContext2D;

// The tick canvas: background, a baseline at the bottom, 7 px labelled ticks with their label
// 3 px to the right, 3 px minor ticks. Drawn in CSS pixels.
export function drawRuler(ctx: Context, width: number, ticks: readonly Tick[], palette: PreviewPalette, monoFont: string): void {
  const h = RULER_HEIGHT;
  ctx.fillStyle = palette.rulerBackground;
  ctx.fillRect(0, 0, width, h);
  ctx.fillStyle = palette.rulerTick;
  ctx.fillRect(0, h - 1, width, 1);
  for (const t of ticks) {
    const x = Math.round(t.x);
    ctx.fillRect(x, h - 1 - (t.label === null ? 3 : 7), 1, t.label === null ? 3 : 7);
  }
  ctx.fillStyle = palette.rulerText;
  ctx.font = `9px ${monoFont}`;
  ctx.textBaseline = "top";
  for (const t of ticks) if (t.label !== null) ctx.fillText(t.label, Math.round(t.x) + 3, 2);
}

// The flag canvas: a triangle 8 px wide and 6 px high pointing down at the playhead; while
// playing, the playhead's time to the hundredth beside it, on the left near the right edge.
export function drawFlag(
  ctx: Context,
  width: number,
  view: View,
  playhead: number | null,
  playing: boolean,
  sampleRate: number,
  palette: PreviewPalette,
  monoFont: string,
): void {
  const h = RULER_HEIGHT;
  ctx.clearRect(0, 0, width, h);
  if (playhead === null) return;
  const x = (playhead - view.from) / samplesPerPixel(view);
  if (x < -4 || x > width + 4) return;
  ctx.fillStyle = palette.playhead;
  ctx.beginPath();
  ctx.moveTo(x - 4, h - 6);
  ctx.lineTo(x + 4, h - 6);
  ctx.lineTo(x, h);
  ctx.closePath();
  ctx.fill();
  if (!playing) return;
  const text = timeLabel(playhead / Math.max(1, sampleRate), 2);
  ctx.font = `9px ${monoFont}`;
  ctx.textBaseline = "middle";
  const boxW = Math.ceil(ctx.measureText(text).width) + 6;
  const boxH = 11;
  const left = x + 6 + boxW > width ? x - 6 - boxW : x + 6;
  ctx.fillStyle = palette.background;
  ctx.fillRect(left, 1, boxW, boxH);
  ctx.strokeStyle = palette.playhead;
  ctx.lineWidth = 1;
  ctx.strokeRect(left + 0.5, 1.5, boxW - 1, boxH - 1);
  ctx.fillStyle = palette.playhead;
  ctx.fillText(text, left + 3, 1 + boxH / 2);
}
