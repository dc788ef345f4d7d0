// The wave measurement's sound: one hour of stereo at 48 kHz, its sketch and its preview
// windows as the preview service would answer them, made quickly.
import { writeFrame } from "../../src/views/preview/frames";

export const RATE = 48000;
export const FRAMES = 3600 * RATE;
export const CHANNELS = 2;
const ROWS = 160; // the preview service's spectrogram rows

// Noise for spectrogram rows, made once: a window copies its rows out of it.
const NOISE_COLUMNS = 8192 * 2;
const noise = new Uint8Array(ROWS * NOISE_COLUMNS);
for (let i = 0, s = 7; i < noise.length; ++i) {
  s = (s * 1664525 + 1013904223) >>> 0;
  const row = Math.floor(i / NOISE_COLUMNS);
  noise[i] = Math.max(0, Math.min(255, (s >>> 24) * (1 - row / ROWS) + 40));
}

const envelope = (t: number) => 0.55 + 0.4 * Math.sin(t / 9000 + Math.sin(t / 60_000));

// A window as the preview service would answer it, made quickly enough not to weigh on a frame.
export function windowBytes(fromSample: number, toSample: number, columns: number): ArrayBuffer {
  const from = Math.max(0, Math.min(FRAMES, Math.floor(fromSample)));
  const to = Math.max(from + 1, Math.min(FRAMES, Math.ceil(toSample)));
  const n = Math.max(1, Math.min(8192, Math.round(columns)));
  const per = (to - from) / n;
  const samples = per < 2;
  const points = samples ? to - from : n;
  const low = new Int16Array(CHANNELS * points);
  const high = new Int16Array(samples ? 0 : CHANNELS * points);
  for (let c = 0; c < CHANNELS; ++c)
    for (let p = 0; p < points; ++p) {
      const at = samples ? from + p : from + p * per;
      const amp = envelope(at / RATE) * (1 - 0.3 * c);
      if (samples) low[c * points + p] = Math.round(16384 * amp * Math.sin((2 * Math.PI * 440 * at) / RATE));
      else {
        low[c * points + p] = Math.round(-16384 * amp);
        high[c * points + p] = Math.round(16384 * amp * (0.8 + 0.2 * Math.sin(p)));
      }
    }
  const rgb = new Uint8Array(n * 3);
  for (let i = 0; i < n; ++i) {
    const f = (from + i * per) / FRAMES;
    rgb.set([60 + 150 * f, 120 + 80 * Math.sin(f * 7), 210 - 150 * f], i * 3);
  }
  const spectro = new Uint8Array(ROWS * n);
  const offset = Math.floor(from / 977) % (NOISE_COLUMNS - n);
  for (let r = 0; r < ROWS; ++r) spectro.set(noise.subarray(r * NOISE_COLUMNS + offset, r * NOISE_COLUMNS + offset + n), r * n);
  const header = {
    sampleRate: RATE,
    frames: FRAMES,
    channels: CHANNELS,
    fromFrame: from,
    toFrame: to,
    columns: n,
    wave: samples ? "samples" : per < 64 ? "exact" : "mipmap",
    points,
    spectroRows: ROWS,
    spectroColumns: n,
    spectroWindow: 2048,
    spectroMinHz: 20,
  };
  return writeFrame(header, [low, high, rgb, spectro]);
}

export function sketchBytes(): ArrayBuffer {
  const columns = 4096;
  const min = new Int8Array(CHANNELS * columns);
  const max = new Int8Array(CHANNELS * columns);
  for (let c = 0; c < CHANNELS; ++c)
    for (let i = 0; i < columns; ++i) {
      const a = envelope(((i / columns) * FRAMES) / RATE) * (1 - 0.3 * c);
      min[c * columns + i] = Math.round(-127 * a);
      max[c * columns + i] = Math.round(127 * a);
    }
  const rgb = new Uint8Array(columns * 3).fill(150);
  const header = { sampleRate: RATE, frames: FRAMES, channels: CHANNELS, columns, colors: columns, readyColumns: columns, readyColors: columns };
  return writeFrame(header, [min, max, rgb]);
}

