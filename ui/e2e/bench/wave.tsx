// The wave measurement's page, for a one-hour stereo sound at 48 kHz shown 1600 × 148 CSS
// pixels. "?run=static" puts the renderer on its own canvases and offers __bench.redraw(n) and
// __bench.baseline(n): n full redraws of the static picture, and n plain fills of one bar per
// pixel column on the same canvas, after __bench.warm() has let the picture's tiles arrive.
// "?run=zoom" mounts the wave area on the store with a stand-in backend in a worker (the native
// side's work is not the page's) that answers windows at once,
// and offers __bench.zoom(steps, delta = -100): one wheel step of `delta` a frame (negative zooms
// in), answering the time from frame to frame until the view rests, each frame's main-thread time
// and every draw the renderer made meanwhile; __bench.forget() drops the windows kept so far.
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { useTransport } from "../../src/transport/api";
import { i18n } from "../../src/i18n";
import { defaultSettings } from "../../src/model/settings";
import { useStore } from "../../src/store";
import { readFrame } from "../../src/views/preview/frames";
import { pageFonts, pagePalette } from "../../src/views/preview/draw/palette";
import { WaveRenderer, type DrawInput } from "../../src/views/preview/draw/renderer";
import { wholeView } from "../../src/views/preview/view";
import { WaveArea } from "../../src/views/preview/WaveArea";
import "../../src/views/shell/theme.css";
import { CHANNELS, FRAMES, RATE, sketchBytes, windowBytes } from "./wave-sound";

const WIDTH = 1600;
const HEIGHT = 148;

const row = {
  id: 1,
  name: "ROOM_TONE_one_hour",
  props: { duration: FRAMES, sampleRate: RATE, bitDepth: 24, channels: CHANNELS, format: "wav" },
  markers: [{ at: FRAMES / 4 }, { at: FRAMES / 2 }],
};

const bench: Record<string, unknown> = {};
(globalThis as Record<string, unknown>).__bench = bench;
const run = new URLSearchParams(location.search).get("run");
const root = document.getElementById("root")!;

// Forces the canvas's pending drawing through, so a timing holds all of its work.
const flush = (c: HTMLCanvasElement) => c.getContext("2d")!.getImageData(0, 0, 1, 1);

if (run === "static") {
  root.style.cssText = `position: relative; width: ${WIDTH}px; height: ${HEIGHT + 18}px`;
  const make = (cls: string, h: number) => {
    const c = document.createElement("canvas");
    c.className = cls;
    c.style.cssText = `display: block; width: ${WIDTH}px; height: ${h}px`;
    root.append(c);
    return c;
  };
  const canvases = { ticks: make("ticks", 18), flag: make("flag", 18), wave: make("wave", HEIGHT), cursor: make("cursor", HEIGHT) };
  let now = 0;
  const clock = { now: () => now, requestFrame: () => 0, cancelFrame: () => {} };
  const renderer = new WaveRenderer(canvases, pagePalette(), pageFonts(), clock);
  const dpr = window.devicePixelRatio;
  renderer.resize(WIDTH, HEIGHT, dpr);
  const whole = readFrame(windowBytes(0, FRAMES, WIDTH), "window");
  const input: DrawInput = {
    fileId: 1,
    channels: CHANNELS,
    sampleRate: RATE,
    view: wholeView(FRAMES, WIDTH),
    selection: { start: FRAMES / 5, end: FRAMES / 2, sync: FRAMES / 3 },
    handles: null,
    sketch: readFrame(sketchBytes(), "sketch"),
    levels: [whole],
    mode: "waveSpectro",
    brightness: 1,
    fades: null,
    enabled: null,
    markers: row.markers.map((m) => m.at),
    syncLabel: "attack",
    frameRate: null,
    playhead: FRAMES / 4,
    playing: false,
  };
  renderer.setInput(input);
  now = 10_000; // past the level's cross-fade
  const time = (n: number, body: () => void) => {
    const times: number[] = [];
    for (let i = 0; i < n; ++i) {
      const t0 = performance.now();
      body();
      flush(canvases.wave);
      times.push(performance.now() - t0);
    }
    return times;
  };
  bench.redraw = (n: number) => time(n, () => renderer.redrawAll());
  // Redraws with pauses between, so that the tiles' bitmaps (made asynchronously) arrive and
  // the measured redraws draw the whole picture.
  bench.warm = async () => {
    for (let i = 0; i < 80; ++i) {
      renderer.redrawAll();
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  bench.cold = (n: number) =>
    time(n, () => {
      renderer.layers.dropPictures();
      renderer.redrawAll();
    });
  bench.baseline = (n: number) => {
    const ctx = canvases.wave.getContext("2d")!;
    const w = canvases.wave.width;
    const h = canvases.wave.height;
    const cells = whole.meta.columns;
    return time(n, () => {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = "#0c0d10";
      ctx.fillRect(0, 0, w, h);
      ctx.fillStyle = "#46c8b4";
      for (let x = 0; x < w; ++x) {
        const i = Math.floor((x * cells) / w);
        const lo = whole.low[i] / 16384;
        const hi = whole.high[i] / 16384;
        ctx.fillRect(x, h / 2 - hi * (h / 2), 1, Math.max(1, (hi - lo) * (h / 2)));
      }
    });
  };
  bench.ready = true;
} else if (run === "zoom") {
  const backend = new Worker(new URL("./wave-backend.ts", import.meta.url), { type: "module" });
  const waiting = new Map<number, (bytes: ArrayBuffer) => void>();
  let asked = 0;
  backend.onmessage = (e: MessageEvent<{ id: number; bytes: ArrayBuffer }>) => {
    waiting.get(e.data.id)?.(e.data.bytes);
    waiting.delete(e.data.id);
  };
  useTransport({
    invoke: async (name, args) => {
      if (name === "get_preview_window") {
        const id = ++asked;
        backend.postMessage({ id, request: args.request });
        return new Promise((resolve) => waiting.set(id, resolve));
      }
      if (name === "get_sync_point") return { sample: 0, kind: "attack", marker: null };
      return null;
    },
    listen: () => () => {},
  });
  useStore.setState({
    ready: true,
    selectedId: 1,
    selectedRow: row,
    settings: { ...defaultSettings(), previewMode: "waveSpectro", autoAudition: false },
    sketch: readFrame(sketchBytes(), "sketch"),
    canvasWidth: WIDTH,
    view: wholeView(FRAMES, WIDTH),
    selection: { start: 0, end: FRAMES, sync: 0 },
  });
  root.style.cssText = `width: ${WIDTH}px; padding-top: 10px`;
  createRoot(root).render(
    <I18nextProvider i18n={i18n}>
      <WaveArea />
    </I18nextProvider>,
  );
  // The renderer's own share of each frame: every draw it makes, timed.
  const draws: number[] = [];
  const proto = WaveRenderer.prototype as unknown as { draw: (this: WaveRenderer) => void };
  const draw = proto.draw;
  proto.draw = function (this: WaveRenderer) {
    const t0 = performance.now();
    draw.call(this);
    draws.push(performance.now() - t0);
  };
  // Forgets the cached windows, so that a measured zoom asks for all its own.
  bench.forget = () => useStore.setState({ levels: [] });
  bench.zoom = (steps: number, delta = -100) =>
    new Promise((resolve) => {
      draws.length = 0;
      const askedBefore = asked;
      const wave = document.querySelector(".wave")!;
      const start = useStore.getState().view;
      const box = wave.getBoundingClientRect();
      const gaps: number[] = [];
      // Each frame's main-thread time: from the frame's start until a task posted in it runs,
      // which is after the frame's drawing, layout, paint and commit. Where the page has a task
      // scheduler the task goes first among those waiting, so work the frame left for later (the
      // tiles a moving view could not wait for) counts only where it delays the next frame.
      const busy: number[] = [];
      const after = new MessageChannel();
      let frameStart = 0;
      after.port1.onmessage = () => busy.push(performance.now() - frameStart);
      let last = performance.now();
      let n = 0;
      let still = 0;
      let seen = "";
      const tick = (t: number) => {
        gaps.push(t - last);
        last = t;
        frameStart = t;
        const scheduler = (globalThis as { scheduler?: { postTask(f: () => void, o: { priority: string }): unknown } }).scheduler;
        if (scheduler) void scheduler.postTask(() => busy.push(performance.now() - frameStart), { priority: "user-blocking" });
        else after.port2.postMessage(0);
        if (n < steps) {
          ++n;
          wave.dispatchEvent(new WheelEvent("wheel", { deltaY: delta, clientX: box.left + box.width * 0.37, clientY: box.top + 60, bubbles: true, cancelable: true }));
        }
        const v = useStore.getState().view;
        const key = `${v.from}/${v.to}/${useStore.getState().levels.length}`;
        still = key === seen ? still + 1 : 0;
        seen = key;
        if (n >= steps && still > 30) resolve({ gaps: gaps.slice(1), busy: busy.slice(1), draws, view: v, levels: useStore.getState().levels.length, asked: asked - askedBefore, from: start });
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
  void useStore.getState().loadWindow().then(() => {
    bench.ready = true;
  });
}
