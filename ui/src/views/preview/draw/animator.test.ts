import { describe, expect, it } from "vitest";
import { clampView, sampleAt, spanOf, type View } from "../view";
import { EASE_MS, ViewAnimator } from "./animator";

// A host on a manual clock: frames run when the test says, 16 ms apart.
class Host {
  t = 0;
  frames: Array<() => void> = [];
  calls: Array<[string, View]> = [];
  constructor(
    public current: View,
    public d: number | null,
  ) {}
  now = () => this.t;
  requestFrame = (run: () => void) => this.frames.push(run);
  cancelFrame = () => {
    this.frames = [];
  };
  view = () => this.current;
  duration = () => this.d;
  anticipate = (v: View) => this.calls.push(["anticipate", v]);
  apply = (v: View) => {
    this.calls.push(["apply", v]);
    this.current = clampView(v, this.d ?? 1);
  };
  frame(ms = 16) {
    this.t += ms;
    const due = this.frames.splice(0);
    due.forEach((run) => run());
  }
  settle() {
    for (let i = 0; i < 1000 && this.frames.length; ++i) this.frame();
    expect(this.frames).toEqual([]);
  }
  applied = () => this.calls.filter(([k]) => k === "apply").map(([, v]) => v);
}

describe("animated zoom and pan", () => {
  it("steps before a frame asked for while it applied the last view", () => {
    const host = new Host({ from: 0, to: 10_000, width: 100 }, 10_000);
    const order: string[] = [];
    const apply = host.apply;
    // Like the renderer, which asks for a frame of its own while a moving picture is rough.
    host.apply = (v) => {
      apply(v);
      order.push("apply");
      host.frames.push(() => order.push("own frame"));
    };
    new ViewAnimator(host).zoom(-100, "wheel", 50);
    host.frame();
    host.frame();
    expect(order).toEqual(["apply", "apply", "own frame"]);
  });

  it("never shows more than the file when zooming out", () => {
    const host = new Host({ from: 4000, to: 5000, width: 100 }, 10_000);
    const a = new ViewAnimator(host);
    for (let i = 0; i < 40; ++i) {
      a.zoom(500, "trackpad", 90);
      host.frame();
    }
    host.settle();
    for (const v of host.applied()) {
      expect(v.from).toBeGreaterThanOrEqual(0);
      expect(v.to).toBeLessThanOrEqual(10_000 + 1e-6);
    }
    expect(host.current).toEqual({ from: 0, to: 10_000, width: 100 });
  });

  it("stops at 16 samples when zooming in, keeping the sample under the pointer", () => {
    const host = new Host({ from: 0, to: 10_000, width: 100 }, 10_000);
    const a = new ViewAnimator(host);
    const under = sampleAt(host.current, 25);
    for (let i = 0; i < 40; ++i) {
      a.zoom(-100, "pinch", 25);
      host.frame();
    }
    host.settle();
    expect(Math.min(...host.applied().map(spanOf))).toBeCloseTo(16, 6);
    expect(spanOf(host.current)).toBe(16);
    expect(sampleAt(host.current, 25)).toBeCloseTo(under, 0);
  });

  it("eases with a 70 ms constant and announces the target before each eased view", () => {
    const host = new Host({ from: 0, to: 8000, width: 100 }, 100_000);
    const a = new ViewAnimator(host);
    a.zoom(100, "wheel", 0); // log span + 0.22
    host.frame(16);
    const [first, second] = host.calls;
    expect(first[0]).toBe("anticipate");
    expect(spanOf(first[1])).toBeCloseTo(8000 * Math.exp(0.22), 6);
    expect(second[0]).toBe("apply");
    expect(Math.log(spanOf(second[1]) / 8000)).toBeCloseTo(0.22 * (1 - Math.exp(-16 / EASE_MS)), 9);
    // The next frames only ease: the target stayed.
    host.frame(16);
    expect(host.calls.slice(2).map(([k]) => k)).toEqual(["apply"]);
    host.settle();
    expect(spanOf(host.current)).toBe(Math.round(8000 * Math.exp(0.22)));
  });

  it("pans at 1 px a trackpad unit, at most 400, and keeps within the file", () => {
    const host = new Host({ from: 1000, to: 2000, width: 100 }, 10_000);
    const a = new ViewAnimator(host);
    a.pan(1000, "trackpad");
    host.settle();
    expect(host.current).toEqual({ from: 5000, to: 6000, width: 100 });
    a.pan(200, "wheel"); // 600 px: past the end
    host.settle();
    expect(host.current).toEqual({ from: 9000, to: 10_000, width: 100 });
  });

  it("does nothing without a sound and stops when told", () => {
    const none = new Host({ from: 0, to: 1, width: 100 }, null);
    new ViewAnimator(none).zoom(10, "wheel", 0);
    expect(none.frames).toEqual([]);
    const host = new Host({ from: 0, to: 1000, width: 100 }, 1000);
    const a = new ViewAnimator(host);
    a.zoom(-100, "wheel", 0);
    a.stop();
    expect([host.frames, a.running]).toEqual([[], false]);
  });
});
