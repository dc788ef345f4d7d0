// Sketch and preview window frames of a synthetic sound (a few decaying tone bursts per
// channel), laid out as the native preview service writes them: for the simulated backend and
// the tests. Development and test builds only.
import { writeFrame } from "../views/preview/frames";

export interface SyntheticSound {
  duration: number; // samples
  sampleRate: number;
  channels: number;
}

// The sound's value at a sample, in [-1, 1].
export function sampleOf(sound: SyntheticSound, channel: number, at: number): number {
  const t = at / Math.max(1, sound.sampleRate);
  const burst = 0.75 + channel * 0.13;
  const since = t % burst;
  const envelope = Math.exp(-since * 4) * (0.9 - 0.1 * channel);
  return envelope * Math.sin(2 * Math.PI * (220 + 110 * channel) * t);
}

// Min and max of a stretch, from a handful of probes (enough for a stand-in).
function extremes(sound: SyntheticSound, channel: number, from: number, to: number): [number, number] {
  const probes = Math.max(1, Math.min(32, to - from));
  let lo = 0;
  let hi = 0;
  for (let i = 0; i < probes; ++i) {
    const v = sampleOf(sound, channel, from + ((to - from) * i) / probes);
    lo = Math.min(lo, v);
    hi = Math.max(hi, v);
  }
  return [lo, hi];
}

const colourOf = (fraction: number): [number, number, number] => [
  Math.round(60 + 150 * fraction),
  Math.round(120 + 80 * Math.sin(fraction * Math.PI)),
  Math.round(210 - 150 * fraction),
];

// A sketch with `readyColumns` of its columns filled (all when not given).
export function sketchFrame(sound: SyntheticSound, readyColumns?: number): ArrayBuffer {
  const columns = Math.max(1, Math.min(1024, Math.ceil(sound.duration / 64)));
  const ready = Math.min(columns, readyColumns ?? columns);
  const min = new Int8Array(sound.channels * columns);
  const max = new Int8Array(sound.channels * columns);
  const rgb = new Uint8Array(columns * 3);
  for (let c = 0; c < ready; ++c) {
    const from = Math.floor((sound.duration * c) / columns);
    const to = Math.max(from + 1, Math.floor((sound.duration * (c + 1)) / columns));
    for (let ch = 0; ch < sound.channels; ++ch) {
      const [lo, hi] = extremes(sound, ch, from, to);
      min[ch * columns + c] = Math.round(lo * 127);
      max[ch * columns + c] = Math.round(hi * 127);
    }
    rgb.set(colourOf(c / columns), c * 3);
  }
  const header = {
    sampleRate: sound.sampleRate,
    frames: sound.duration,
    channels: sound.channels,
    columns,
    colors: columns,
    readyColumns: ready,
    readyColors: ready,
    clipped: false,
  };
  return writeFrame(header, [min, max, rgb]);
}

const SPECTRO_ROWS = 24;

// The window the native side answers for a request, with a small spectrogram when asked.
export function windowFrame(
  sound: SyntheticSound,
  request: { fromSample: number; toSample: number; columns: number; spectro: boolean },
): ArrayBuffer {
  const from = Math.max(0, Math.min(sound.duration, Math.floor(request.fromSample)));
  const to = Math.max(from, Math.min(sound.duration, Math.floor(request.toSample)));
  const columns = Math.max(1, Math.min(8192, Math.floor(request.columns)));
  const perColumn = (to - from) / columns;
  const samples = perColumn < 2;
  const points = samples ? to - from : columns;
  const low = new Int16Array(sound.channels * points);
  const high = new Int16Array(samples ? 0 : sound.channels * points);
  for (let ch = 0; ch < sound.channels; ++ch)
    for (let p = 0; p < points; ++p) {
      if (samples) {
        low[ch * points + p] = Math.round(sampleOf(sound, ch, from + p) * 16384);
        continue;
      }
      const a = Math.floor(from + p * perColumn);
      const [lo, hi] = extremes(sound, ch, a, Math.max(a + 1, Math.floor(from + (p + 1) * perColumn)));
      low[ch * points + p] = Math.round(lo * 16384);
      high[ch * points + p] = Math.round(hi * 16384);
    }
  const rgb = new Uint8Array(columns * 3);
  for (let c = 0; c < columns; ++c) rgb.set(colourOf((from + c * perColumn) / Math.max(1, sound.duration)), c * 3);
  const rows = request.spectro ? SPECTRO_ROWS : 0;
  const spectro = new Uint8Array(rows * columns);
  for (let r = 0; r < rows; ++r)
    for (let c = 0; c < columns; ++c) spectro[r * columns + c] = Math.round(255 * Math.exp(-r / 6) * (0.5 + 0.5 * Math.sin(c / 7)));
  const header = {
    sampleRate: sound.sampleRate,
    frames: sound.duration,
    channels: sound.channels,
    fromFrame: from,
    toFrame: to,
    columns,
    wave: samples ? "samples" : perColumn < 64 ? "exact" : "mipmap",
    level: 0,
    points,
    spectroRows: rows,
    spectroColumns: request.spectro ? columns : 0,
    spectroWindow: 2048,
    spectroMinHz: 20,
  };
  return writeFrame(header, [low, high, rgb, spectro]);
}
