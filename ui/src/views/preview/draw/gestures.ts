// Reading wheel events as zooms and pans: which device sent them (a wheel's notches come in
// multiples of 4, a trackpad's in small or odd steps), and, for two-axis scrolling, which axis
// the gesture follows (horizontal pans, vertical zooms).

export type Device = "wheel" | "trackpad" | "pinch";

export interface Gesture {
  kind: "zoom" | "pan";
  delta: number;
  device: Device;
}

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  deltaMode?: number; // 0 pixels, 1 lines, 2 pages
  ctrlKey: boolean;
  shiftKey: boolean;
  timeStamp: number; // ms
}

// Events further apart than this begin a new gesture.
export const GESTURE_GAP_MS = 160;
const DECAY = 0.8;
const LOCK_PX = 4;
const SWITCH_PX = 24;
const SWITCH_RATIO = 3;
const LINE_PX = 16;
const PAGE_PX = 800;

type Axis = "x" | "y";

export class GestureReader {
  private last = Number.NEGATIVE_INFINITY;
  private trackpad = false;
  private path = { x: 0, y: 0 };
  private held = { x: 0, y: 0 };
  private axis: Axis | null = null;

  reset(): void {
    this.last = Number.NEGATIVE_INFINITY;
    this.trackpad = false;
    this.path = { x: 0, y: 0 };
    this.held = { x: 0, y: 0 };
    this.axis = null;
  }

  // What the event asks for; null while the axis is not decided yet or nothing moved.
  read(e: WheelInput): Gesture | null {
    if (e.timeStamp - this.last > GESTURE_GAP_MS) this.reset();
    this.last = e.timeStamp;
    const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? PAGE_PX : 1;
    const dx = e.deltaX * unit;
    const dy = e.deltaY * unit;
    if (e.ctrlKey) return dy === 0 ? null : { kind: "zoom", delta: dy, device: "pinch" };
    for (const d of [dx, dy])
      if (d !== 0 && (Math.abs(d) < 3.99 || (Number.isInteger(d) && d % 4 !== 0))) this.trackpad = true;
    const device: Device = this.trackpad ? "trackpad" : "wheel";
    if (e.shiftKey) {
      const delta = Math.abs(dx) > Math.abs(dy) ? dx : dy;
      return delta === 0 ? null : { kind: "pan", delta, device };
    }
    this.path.x = this.path.x * DECAY + Math.abs(dx);
    this.path.y = this.path.y * DECAY + Math.abs(dy);
    let delta: number;
    if (this.axis === null) {
      this.held.x += dx;
      this.held.y += dy;
      if (Math.abs(this.held.x) + Math.abs(this.held.y) < LOCK_PX) return null;
      this.axis = this.path.x > this.path.y ? "x" : "y";
      delta = this.held[this.axis];
      this.held = { x: 0, y: 0 };
    } else {
      const other: Axis = this.axis === "x" ? "y" : "x";
      if (this.path[other] > SWITCH_PX && this.path[other] > SWITCH_RATIO * this.path[this.axis]) this.axis = other;
      delta = this.axis === "x" ? dx : dy;
    }
    if (delta === 0) return null;
    return { kind: this.axis === "x" ? "pan" : "zoom", delta, device };
  }
}
