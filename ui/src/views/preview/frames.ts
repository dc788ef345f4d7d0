// The binary frames of sketches and preview windows: a little-endian 32-bit header length, the
// JSON header, zeros up to a multiple of 8, then the arrays of the kind back to back.
//
// `readFrame` maps the arrays without copying (except to realign a view that starts at an odd
// byte) and throws a `FrameError` whose message is the text to show when the bytes are fewer
// than the header says. Amplitudes: sketch value / 127, window value / 16384.

export class FrameError extends Error {}

export const FRAME_CUT = "кадр превью обрезан";
export const SKETCH_CUT = "кадр эскиза обрезан";
export const WINDOW_CUT = "кадр окна обрезан";

export interface SketchMeta {
  sampleRate: number;
  frames: number;
  channels: number;
  columns: number;
  colors: number;
  readyColumns: number;
  readyColors: number;
  clipped: boolean;
}

export interface SketchFrame {
  meta: SketchMeta;
  min: Int8Array; // channels × columns, channel-major
  max: Int8Array;
  rgb: Uint8Array; // colors × 3
}

export interface WindowMeta {
  sampleRate: number;
  frames: number;
  channels: number;
  fromFrame: number;
  toFrame: number;
  columns: number;
  wave: string;
  points: number;
  spectroRows: number;
  spectroColumns: number;
  spectroWindow: number;
  spectroMinHz: number;
}

export interface WindowFrame {
  meta: WindowMeta;
  low: Int16Array; // channels × points; the samples themselves when `wave` is "samples"
  high: Int16Array; // same shape, empty for "samples"
  rgb: Uint8Array; // columns × 3
  spectro: Uint8Array; // spectroRows × spectroColumns, row 0 the lowest band
}

type Header = Record<string, unknown>;

// A count from the header: a non-negative whole number, else the fallback.
const count = (h: Header, key: string, fallback = 0): number => {
  const v = h[key];
  return typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : fallback;
};

// The header and where the arrays start; refuses a buffer shorter than its length field says.
function envelope(input: ArrayBuffer | ArrayBufferView): { header: Header; buffer: ArrayBuffer; start: number } {
  let buffer: ArrayBuffer;
  if (input instanceof ArrayBuffer) buffer = input;
  else if (ArrayBuffer.isView(input)) buffer = new Uint8Array(input.buffer, input.byteOffset, input.byteLength).slice().buffer;
  else throw new FrameError(FRAME_CUT);
  if (buffer.byteLength < 4) throw new FrameError(FRAME_CUT);
  const n = new DataView(buffer).getUint32(0, true);
  if (4 + n > buffer.byteLength) throw new FrameError(FRAME_CUT);
  let header: unknown;
  try {
    header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
  } catch {
    throw new FrameError(FRAME_CUT);
  }
  if (header === null || typeof header !== "object" || Array.isArray(header)) throw new FrameError(FRAME_CUT);
  return { header: header as Header, buffer, start: Math.ceil((4 + n) / 8) * 8 };
}

// Cuts the arrays of the given byte sizes off in order, or refuses with `cut`.
function arrays(buffer: ArrayBuffer, start: number, sizes: number[], cut: string): number[] {
  const offsets: number[] = [];
  let at = start;
  for (const size of sizes) {
    offsets.push(at);
    at += size;
  }
  if (at > buffer.byteLength) throw new FrameError(cut);
  return offsets;
}

export function readSketch(input: ArrayBuffer | ArrayBufferView): SketchFrame {
  const { header: h, buffer, start } = envelope(input);
  const channels = count(h, "channels");
  const columns = count(h, "columns");
  const colors = count(h, "colors");
  const meta: SketchMeta = {
    sampleRate: count(h, "sampleRate"),
    frames: count(h, "frames"),
    channels,
    columns,
    colors,
    readyColumns: count(h, "readyColumns", columns),
    readyColors: count(h, "readyColors", colors),
    clipped: h.clipped === true,
  };
  const cells = channels * columns;
  const [min, max, rgb] = arrays(buffer, start, [cells, cells, colors * 3], SKETCH_CUT);
  return {
    meta,
    min: new Int8Array(buffer, min, cells),
    max: new Int8Array(buffer, max, cells),
    rgb: new Uint8Array(buffer, rgb, colors * 3),
  };
}

export function readWindow(input: ArrayBuffer | ArrayBufferView): WindowFrame {
  const { header: h, buffer, start } = envelope(input);
  const channels = count(h, "channels");
  const points = count(h, "points");
  const columns = count(h, "columns");
  const wave = typeof h.wave === "string" ? h.wave : "";
  const meta: WindowMeta = {
    sampleRate: count(h, "sampleRate"),
    frames: count(h, "frames"),
    channels,
    fromFrame: count(h, "fromFrame"),
    toFrame: count(h, "toFrame"),
    columns,
    wave,
    points,
    spectroRows: count(h, "spectroRows"),
    spectroColumns: count(h, "spectroColumns"),
    spectroWindow: count(h, "spectroWindow", 2048),
    spectroMinHz: typeof h.spectroMinHz === "number" && h.spectroMinHz > 0 ? h.spectroMinHz : 20,
  };
  const values = channels * points;
  const highs = wave === "samples" ? 0 : values;
  const cells = meta.spectroRows * meta.spectroColumns;
  const [low, high, rgb, spectro] = arrays(buffer, start, [values * 2, highs * 2, columns * 3, cells], WINDOW_CUT);
  return {
    meta,
    low: new Int16Array(buffer, low, values),
    high: new Int16Array(buffer, high, highs),
    rgb: new Uint8Array(buffer, rgb, columns * 3),
    spectro: new Uint8Array(buffer, spectro, cells),
  };
}

export function readFrame(input: ArrayBuffer | ArrayBufferView, kind: "sketch"): SketchFrame;
export function readFrame(input: ArrayBuffer | ArrayBufferView, kind: "window"): WindowFrame;
export function readFrame(input: ArrayBuffer | ArrayBufferView, kind: "sketch" | "window"): SketchFrame | WindowFrame {
  return kind === "sketch" ? readSketch(input) : readWindow(input);
}

// Builds a frame from a header and its arrays, padded as the native writer pads it: for the
// simulated backend and the tests.
export function writeFrame(header: Record<string, unknown>, parts: ArrayBufferView[]): ArrayBuffer {
  const json = new TextEncoder().encode(JSON.stringify(header));
  const start = Math.ceil((4 + json.length) / 8) * 8;
  const size = parts.reduce((n, p) => n + p.byteLength, start);
  const out = new Uint8Array(size);
  new DataView(out.buffer).setUint32(0, json.length, true);
  out.set(json, 4);
  let at = start;
  for (const p of parts) {
    out.set(new Uint8Array(p.buffer, p.byteOffset, p.byteLength), at);
    at += p.byteLength;
  }
  return out.buffer;
}
