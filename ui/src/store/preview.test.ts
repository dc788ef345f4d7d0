import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../transport/api";
import { setLanguage } from "../i18n";
import { sketchFrame, windowFrame } from "../sim/frames";
import { type Answers, FakeBackend, previewAnswers } from "../sim/testing";
import type { Json } from "../types";
import { FRAME_CUT, SKETCH_CUT } from "../views/preview/frames";
import { ANTICIPATE_MS, defaultSettings, RELOAD_MS, resetStore, SYNC_DELAY_MS, SYNC_RETRY_MS, syncSourceLabel, useStore } from "./index";

const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; ++i) await Promise.resolve();
};
const sound = (id: number, duration = 480_000, channels = 2): Json => ({
  id,
  name: `S${id}`,
  props: { duration, sampleRate: 48000, bitDepth: 24, channels, format: "wav" },
});
const broken: Json = { id: 9, name: "BROKEN", props: null };

// Held answers: a test settles them when and in what order it likes.
class Held extends FakeBackend {
  held: Array<{ name: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  constructor(
    answers: Answers,
    private holding: string[],
  ) {
    super(answers);
  }
  override invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    if (!this.holding.includes(name)) return super.invoke(name, args);
    this.calls.push({ name, args });
    return new Promise((resolve, reject) => this.held.push({ name, args, resolve, reject }));
  }
}

function start(holding: string[] = [], answers: Answers = {}, rows: Json[] = [sound(1), sound(2), broken]) {
  const fake = new Held({ ...previewAnswers({ duration: 480_000, sampleRate: 48000, channels: 2 }), ...answers }, holding);
  useTransport(fake);
  useStore.setState({ rows, settings: { ...defaultSettings(), autoAudition: true } });
  return fake;
}

const requests = (fake: FakeBackend) => fake.calls.filter((c) => c.name === "get_preview_window").map((c) => c.args.request as Record<string, number>);

beforeEach(() => {
  vi.useFakeTimers();
  resetStore();
  setLanguage("en");
});
afterEach(() => {
  useTransport(null);
  vi.useRealTimers();
});

describe("selecting a sound", () => {
  it("stores the partial sketches and then the final one, asks for the window and the sync point, and plays", async () => {
    const fake = start(["get_sketch"]);
    s().select(1);
    await settle();
    const [ask] = fake.held;
    const channel = ask.args.onPartial as { onmessage: (m: unknown) => void };
    const props = { duration: 480_000, sampleRate: 48000, channels: 2 };
    channel.onmessage(sketchFrame(props, 10));
    expect(s().sketch?.meta.readyColumns).toBe(10);
    channel.onmessage(sketchFrame(props, 500));
    expect(s().sketch?.meta.readyColumns).toBe(500);
    ask.resolve(sketchFrame(props));
    await settle();
    expect(s().sketch?.meta.readyColumns).toBe(s().sketch?.meta.columns);
    expect(s()).toMatchObject({ selectedId: 1, selection: { start: 0, end: 480_000, sync: 0 }, syncSource: "attack", playing: true });
    expect(s().view).toEqual({ from: 0, to: 480_000, width: 800 });
    expect(s().detail?.meta).toMatchObject({ fromFrame: 0, toFrame: 480_000 });
    expect(fake.calls.map((c) => c.name)).toEqual(["set_loop", "play", "get_sketch", "get_preview_window", "get_sync_point"]);
    expect(fake.calls[1].args).toEqual({ fileId: 1, fromSample: 0, channels: null });
    expect(s().heard.has(1)).toBe(true);
  });

  it("drops a late sketch answer and partial of the previous sound", async () => {
    const fake = start(["get_sketch"]);
    s().select(1);
    await settle();
    s().select(2);
    await settle();
    const [first, second] = fake.held;
    second.resolve(sketchFrame({ duration: 100, sampleRate: 48000, channels: 1 }));
    await settle();
    (first.args.onPartial as { onmessage: (m: unknown) => void }).onmessage(sketchFrame({ duration: 480_000, sampleRate: 48000, channels: 2 }, 3));
    first.resolve(sketchFrame({ duration: 480_000, sampleRate: 48000, channels: 2 }));
    await settle();
    expect(s().sketch?.meta.frames).toBe(100);
  });

  it("refuses a cut sketch with its text as a warning and keeps the one it had", async () => {
    const fake = start(["get_sketch"]);
    s().select(1);
    await settle();
    const channel = fake.held[0].args.onPartial as { onmessage: (m: unknown) => void };
    channel.onmessage(sketchFrame({ duration: 480_000, sampleRate: 48000, channels: 2 }, 5));
    const cut = sketchFrame({ duration: 480_000, sampleRate: 48000, channels: 2 });
    channel.onmessage(cut.slice(0, cut.byteLength - 2));
    expect(s().sketch?.meta.readyColumns).toBe(5);
    expect(s().message).toMatchObject({ text: SKETCH_CUT, severity: "warn" });
    fake.held[0].resolve(new Uint8Array([1]).buffer);
    await settle();
    expect(s().message).toMatchObject({ text: FRAME_CUT, severity: "warn" });
    expect(s().sketch?.meta.readyColumns).toBe(5);
  });

  it("a row without audio properties selects with nothing loaded, and late answers of the last sound are dropped", async () => {
    const fake = start(["get_sketch", "get_preview_window"]);
    s().select(1);
    await settle();
    s().select(9);
    await settle();
    expect(s()).toMatchObject({ selectedId: 9, sketch: null, detail: null, levels: [], playhead: null, channels: null, playing: false });
    for (const h of fake.held) h.resolve(h.name === "get_sketch" ? sketchFrame({ duration: 480_000, sampleRate: 48000, channels: 2 }) : windowFrame({ duration: 480_000, sampleRate: 48000, channels: 2 }, h.args.request as never));
    await settle();
    expect([s().sketch, s().detail, s().levels]).toEqual([null, null, []]);
    expect(fake.count("get_sketch")).toBe(1);
    expect(fake.calls.at(-1)?.name).toBe("stop");
  });

  it.each([
    ["the first-row pick", { audition: false }, false],
    ["a click with auto-audition on", {}, true],
  ])("%s plays: %s", async (_what, options, plays) => {
    const fake = start();
    s().select(1, options);
    await settle();
    expect(fake.count("play")).toBe(plays ? 1 : 0);
    expect(s().playing).toBe(plays);
  });

  it("the same sound again plays from 0 with audition and does nothing without", async () => {
    const fake = start();
    s().select(1, { audition: false });
    await settle();
    s().setPlayhead(1000);
    const before = fake.calls.length;
    s().select(1, { audition: false });
    await settle();
    expect(fake.calls.length).toBe(before);
    s().select(1);
    await settle();
    expect(fake.calls.slice(before).map((c) => c.name)).toEqual(["set_loop", "play"]);
    expect(fake.calls.at(-1)?.args.fromSample).toBe(0);
  });

  it("another sound puts the pitch, swap and reverse back and sends them", async () => {
    const fake = start();
    s().select(1, { audition: false });
    await settle();
    s().setPitchSemitones(3);
    await settle();
    s().setSwapLr(true);
    await settle();
    s().setReverse(true);
    await settle();
    fake.calls.length = 0;
    s().select(2, { audition: false });
    await settle();
    expect(s()).toMatchObject({ pitchSemitones: 0, swapLr: false, reverse: false });
    expect(fake.calls.filter((c) => c.name.startsWith("set_")).map((c) => [c.name, c.args])).toEqual([
      ["set_rate", { rate: 1 }],
      ["set_listen_processing", { swapLr: false, reverse: false }],
    ]);
  });

  it("a given selection is kept by hand with no automatic sync point; sticky Σ mono sums a stereo sound", async () => {
    const fake = start();
    useStore.setState({ sumMonoSticky: true });
    s().openFile(sound(5), { selection: { start: 900, end: 100, sync: 50 }, mode: "end" });
    await settle();
    expect(s()).toMatchObject({
      selectedId: 5,
      selection: { start: 100, end: 900, sync: 100 },
      syncTouched: true,
      syncSource: "manual",
      playhead: 100,
      spotMode: "end",
      channels: { enabled: [0, 1], sumMono: true },
    });
    expect(fake.count("get_sync_point")).toBe(0);
    expect(fake.count("play")).toBe(0);
  });
});

describe("windows and levels", () => {
  it("a width change reloads 80 ms after the last one; a view inside a cached level asks for nothing", async () => {
    const fake = start();
    s().select(1, { audition: false });
    await settle();
    await settle();
    expect(requests(fake)).toHaveLength(1);
    s().setCanvasWidth(1000);
    s().setCanvasWidth(0);
    vi.advanceTimersByTime(RELOAD_MS - 1);
    expect(requests(fake)).toHaveLength(1);
    s().setCanvasWidth(1200);
    vi.advanceTimersByTime(RELOAD_MS);
    await settle();
    expect(requests(fake)).toHaveLength(2);
    expect(requests(fake)[1].columns).toBe(1200);
    // Scrolling a little and zooming within the fit bounds costs nothing.
    s().setView({ from: 0, to: 400_000, width: 1200 });
    vi.advanceTimersByTime(RELOAD_MS);
    await settle();
    expect(requests(fake)).toHaveLength(2);
  });

  it("waits for a fitting request in flight instead of asking again, and sends at most 8192 columns", async () => {
    const fake = start(["get_preview_window"]);
    s().select(1, { audition: false });
    await settle();
    void s().loadWindow({ from: 0, to: 480_000, width: 790 });
    await settle();
    expect(requests(fake)).toHaveLength(1);
    void s().loadWindow({ from: 0, to: 480_000, width: 20_000 });
    await settle();
    expect(requests(fake)).toHaveLength(2);
    expect(requests(fake)[1].columns).toBe(8192);
  });

  it("sixty zoom steps send at most one window request per 120 ms and none while a cached level fits", async () => {
    const fake = start();
    s().select(1, { audition: false });
    await settle();
    await settle();
    const sent: number[] = [];
    const base = requests(fake).length;
    const count = () => {
      while (base + sent.length < requests(fake).length) sent.push(Date.now());
    };
    // Zoom in by 3% a frame, anticipating the view six frames ahead.
    let span = 480_000;
    for (let step = 0; step < 60; ++step) {
      span *= 0.97;
      const view = (length: number) => ({ from: Math.round(240_000 - length / 2), to: Math.round(240_000 + length / 2), width: 800 });
      s().anticipateView(view(span * 0.97 ** 6));
      s().setView(view(span));
      vi.advanceTimersByTime(16);
      await settle();
      count();
    }
    vi.advanceTimersByTime(RELOAD_MS);
    await settle();
    count();
    const gaps = sent.slice(1, -1).map((t, i) => t - sent[i]);
    expect(gaps.every((g) => g >= ANTICIPATE_MS)).toBe(true);
    expect(sent.length).toBeGreaterThan(2);
    // Back out through the same resolutions: the cache serves every step.
    const before = requests(fake).length;
    for (let step = 0; step < 60; ++step) {
      span /= 0.97;
      const length = Math.min(480_000, span);
      s().anticipateView({ from: Math.round(240_000 - length / 2), to: Math.round(240_000 + length / 2), width: 800 });
      vi.advanceTimersByTime(16);
      await settle();
      if (step > 40) break;
    }
    expect(requests(fake).length - before).toBeLessThanOrEqual(1);
  });

  it("an answer for another sound or another spectrogram choice is dropped; a newest failure warns and clears", async () => {
    const fake = start(["get_preview_window"]);
    s().select(1, { audition: false });
    await settle();
    s().select(2, { audition: false });
    await settle();
    const [first, second] = fake.held;
    first.resolve(windowFrame({ duration: 480_000, sampleRate: 48000, channels: 2 }, first.args.request as never));
    await settle();
    expect(s().levels).toEqual([]);
    s().setPreviewMode("wave");
    await settle();
    second.resolve(windowFrame({ duration: 480_000, sampleRate: 48000, channels: 2 }, second.args.request as never));
    await settle();
    expect(s().levels).toEqual([]);
    const third = fake.held[2];
    expect(third.args.request).toMatchObject({ spectro: false });
    third.reject("cancelled");
    await settle();
    expect(s().message).toBeNull();
    void s().loadWindow();
    await settle();
    fake.held[3].reject(JSON.stringify({ code: "audio.decode", params: {} }));
    await settle();
    expect(s().detail).toBeNull();
    expect(s().message?.severity).toBe("warn");
  });
});

describe("the selection and its sync point", () => {
  const ready = async (fake: FakeBackend) => {
    s().select(1, { audition: false });
    await settle();
    await settle();
    fake.calls.length = 0;
  };

  it("asks for the automatic sync point 120 ms after the last edge move, and applies it", async () => {
    const fake = start();
    await ready(fake);
    s().setSelection({ start: 1000 });
    vi.advanceTimersByTime(SYNC_DELAY_MS - 1);
    s().setSelection({ start: 2000 });
    vi.advanceTimersByTime(SYNC_DELAY_MS - 1);
    expect(fake.count("get_sync_point")).toBe(0);
    vi.advanceTimersByTime(1);
    await settle();
    expect(fake.calls.find((c) => c.name === "get_sync_point")?.args).toEqual({ fileId: 1, fromSample: 2000, toSample: 480_000 });
    expect(s().selection.sync).toBe(2000);
    expect(s().syncSource).toBe("attack");
  });

  it.each([
    ["a sound the service has not selected yet: asked again, then applied", ["cancelled"], 2, "attack"],
    ["three times not selected yet, then applied", ["cancelled", "cancelled", "cancelled"], 4, "attack"],
    ["four times not selected yet: given up", ["cancelled", "cancelled", "cancelled", "cancelled"], 4, null],
    ["another failure: not asked again", ['{"code":"audio.failed"}'], 1, null],
  ])("an automatic sync point of %s", async (_what, failures, asked, source) => {
    const fake = start(["get_sync_point"]);
    s().select(1, { audition: false });
    for (let i = 0; i < 6; ++i) {
      await settle();
      const next = fake.held.shift();
      if (next) {
        if (i < failures.length) next.reject(failures[i]);
        else next.resolve({ sample: 2000, kind: "attack", marker: null });
      }
      await settle();
      vi.advanceTimersByTime(SYNC_RETRY_MS);
    }
    expect(fake.count("get_sync_point")).toBe(asked);
    expect(s().syncSource).toBe(source);
  });

  it("a retry of the sync point is dropped once another sound is selected", async () => {
    const fake = start(["get_sync_point"]);
    s().select(1, { audition: false });
    await settle();
    fake.held.shift()!.reject("cancelled");
    await settle();
    s().select(2, { audition: false });
    await settle();
    fake.held.shift()!.resolve({ sample: 7, kind: "peak", marker: null });
    await settle();
    vi.advanceTimersByTime(SYNC_RETRY_MS * 4);
    await settle();
    expect(fake.calls.filter((c) => c.name === "get_sync_point").map((c) => c.args.fileId)).toEqual([1, 2]);
    expect(s().syncSource).toBe("peak");
  });

  it.each([
    ["one edge moves and it stays inside", { end: 400_000 }, true, 5000],
    ["both edges move", { start: 1000, end: 400_000 }, false, 5000],
    ["it falls outside", { start: 6000 }, false, 6000],
  ])("a hand-placed sync point when %s: kept %s", async (_what, partial, kept, sync) => {
    const fake = start();
    await ready(fake);
    s().setSelection({ sync: 5000 });
    expect(s()).toMatchObject({ syncTouched: true, syncSource: "manual" });
    s().setSelection(partial);
    expect(s().syncTouched).toBe(kept);
    expect(s().selection.sync).toBe(sync);
    vi.advanceTimersByTime(SYNC_DELAY_MS);
    await settle();
    expect(fake.count("get_sync_point")).toBe(kept ? 0 : 1);
  });

  it("re-sends the loop region 120 ms after an edge move while looping", async () => {
    const fake = start();
    useStore.setState({ settings: { ...s().settings, loopPlayback: true } });
    s().select(1);
    await settle();
    await settle();
    fake.calls.length = 0;
    s().setSelection({ end: 300_000 });
    vi.advanceTimersByTime(SYNC_DELAY_MS - 1);
    s().setSelection({ end: 200_000 });
    vi.advanceTimersByTime(SYNC_DELAY_MS);
    await settle();
    expect(fake.calls.filter((c) => c.name === "set_loop").map((c) => c.args.region)).toEqual([{ start: 0, end: 200_000 }]);
  });

  it("the whole file keeps the sync point and asks at once; M outside the selection says so and changes nothing", async () => {
    const fake = start();
    await ready(fake);
    s().setSelection({ start: 1000, end: 2000, sync: 1500 });
    s().selectWholeFile();
    expect(s()).toMatchObject({ selection: { start: 0, end: 480_000, sync: 1500 }, syncTouched: false });
    await settle();
    expect(fake.count("get_sync_point")).toBe(1);
    s().setSelection({ start: 1000, end: 2000 }, false);
    s().setPlayhead(5000);
    s().syncAtPlayhead();
    expect(s().message).toMatchObject({ text: "Sync point not set: the cursor is outside the selection", severity: "info" });
    s().setPlayhead(1200);
    s().syncAtPlayhead();
    expect(s()).toMatchObject({ selection: { start: 1000, end: 2000, sync: 1200 }, syncSource: "manual" });
  });

  it("M with an empty selection selects the whole file with the sync point at the playhead", async () => {
    const fake = start();
    await ready(fake);
    s().setSelection({ start: 3000, end: 3000 });
    s().setPlayhead(7000.4);
    s().syncAtPlayhead();
    expect(s()).toMatchObject({ selection: { start: 0, end: 480_000, sync: 7000 }, syncTouched: true });
  });
});

describe("the sync source label", () => {
  it.each([
    [null, null, null],
    ["marker", "Hit", "marker “Hit”"],
    ["marker", null, "marker"],
    ["attack", null, "attack"],
    ["manual", null, "by hand"],
  ])("%s with marker %j reads %j", async (source, marker, want) => {
    expect(syncSourceLabel(source, marker)).toBe(want);
  });
});
