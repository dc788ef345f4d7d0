// Animated zoom and pan of the shown stretch. Zoom works on the logarithm of the span and keeps
// the sample under the pointer in place; both ease towards their target with a 70 ms time
// constant. On every frame in which the target moved, the store hears of the target first (so
// its window can be asked for early) and then gets the eased view.
import { MIN_SPAN, sampleAt, spanOf, type View } from "../view";
import type { Device } from "./gestures";

export const EASE_MS = 70;
const LOG_SNAP = 0.005;
const PAN_SNAP_PX = 0.25;

// Per device: the largest delta taken and what one unit of it adds to the log span.
const ZOOM = { wheel: { limit: 200, perUnit: 0.0022 }, trackpad: { limit: 200, perUnit: 0.008 }, pinch: { limit: 100, perUnit: 0.012 } };
const PINCH_SCALE = 1.5;
// Pans: the largest delta taken and the pixels of one unit (a pinch never pans).
const PAN = { wheel: { limit: 200, px: 3 }, trackpad: { limit: 400, px: 1 }, pinch: { limit: 400, px: 1 } };

export interface AnimatorHost {
  now(): number;
  requestFrame(run: () => void): number;
  cancelFrame(id: number): void;
  view(): View; // the view shown now
  duration(): number | null; // the sound's length in samples, null without one
  anticipate(view: View): void;
  apply(view: View): void;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

interface Place {
  log: number; // natural logarithm of the span
  from: number;
}

export class ViewAnimator {
  private current: Place | null = null;
  private target: Place = { log: 0, from: 0 };
  private anchor: { sample: number; fraction: number } | null = null;
  private width = 1;
  private d = 1;
  private frame: number | null = null;
  private lastAt = 0;
  private targetMoved = false;

  constructor(private host: AnimatorHost) {}

  get running(): boolean {
    return this.frame !== null;
  }

  // Forgets the animation (another sound, or the panel going away).
  stop(): void {
    if (this.frame !== null) this.host.cancelFrame(this.frame);
    this.frame = null;
    this.current = null;
    this.anchor = null;
  }

  zoom(delta: number, device: Device, x: number): void {
    const { limit, perUnit } = ZOOM[device];
    this.zoomBy(clamp(delta, -limit, limit) * perUnit, x);
  }

  // A pinch's scale change since its last event (above 1 spreads, zooming in).
  pinch(scale: number, x: number): void {
    if (scale > 0 && Number.isFinite(scale)) this.zoomBy(-Math.log(scale) * PINCH_SCALE, x);
  }

  pan(delta: number, device: Device): void {
    if (!this.begin()) return;
    const { limit, px } = PAN[device];
    const samples = ((clamp(delta, -limit, limit) * px) / this.width) * Math.exp(this.target.log);
    this.anchor = null;
    this.target.from = this.keepInside(this.target.from + samples, this.target.log);
    this.moved();
  }

  private zoomBy(step: number, x: number): void {
    if (!this.begin()) return;
    const lo = Math.log(Math.min(MIN_SPAN, this.d));
    const hi = Math.log(this.d);
    this.target.log = clamp(this.target.log + step, lo, hi);
    const fraction = clamp(x / this.width, 0, 1);
    this.anchor = { sample: sampleAt(this.shown(), x), fraction };
    this.target.from = this.keepInside(this.anchor.sample - fraction * Math.exp(this.target.log), this.target.log);
    this.moved();
  }

  // Takes up the view shown now when idle; false without a sound.
  private begin(): boolean {
    const d = this.host.duration();
    if (d === null) return false;
    if (this.current === null) {
      const v = this.host.view();
      this.d = Math.max(1, d);
      this.width = Math.max(1, v.width);
      this.current = { log: Math.log(Math.min(this.d, spanOf(v))), from: v.from };
      this.target = { ...this.current };
      this.lastAt = this.host.now();
    }
    return true;
  }

  private keepInside(from: number, log: number): number {
    return clamp(from, 0, Math.max(0, this.d - Math.exp(log)));
  }

  private viewOf(p: Place): View {
    const span = Math.min(this.d, Math.exp(p.log));
    const from = this.keepInside(p.from, p.log);
    return { from, to: from + span, width: this.width };
  }

  private shown(): View {
    return this.viewOf(this.current ?? this.target);
  }

  private moved(): void {
    this.targetMoved = true;
    if (this.frame === null) this.frame = this.host.requestFrame(() => this.step());
  }

  private step(): void {
    this.frame = null;
    const cur = this.current;
    if (cur === null) return;
    const now = this.host.now();
    const k = 1 - Math.exp(-Math.max(0, now - this.lastAt) / EASE_MS);
    this.lastAt = now;
    const t = this.target;
    cur.log = Math.abs(t.log - cur.log) < LOG_SNAP ? t.log : cur.log + (t.log - cur.log) * k;
    let settled = cur.log === t.log;
    if (this.anchor) cur.from = this.keepInside(this.anchor.sample - this.anchor.fraction * Math.exp(cur.log), cur.log);
    else {
      const pxLeft = Math.abs(t.from - cur.from) / (Math.exp(cur.log) / this.width);
      cur.from = pxLeft < PAN_SNAP_PX ? t.from : cur.from + (t.from - cur.from) * k;
      settled &&= cur.from === t.from;
    }
    if (this.targetMoved) {
      this.targetMoved = false;
      this.host.anticipate(this.viewOf(t));
    }
    // The next step is asked for before the view goes out: a draw that the view's owner asks for
    // then comes after it in the next frame, so that frame draws once, with the new view.
    if (!settled) this.frame = this.host.requestFrame(() => this.step());
    this.host.apply(this.viewOf(cur));
    if (settled) this.current = null;
  }
}
