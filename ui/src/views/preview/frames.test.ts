import { describe, expect, it } from "vitest";
import { FRAME_CUT, readFrame, SKETCH_CUT, WINDOW_CUT, writeFrame } from "./frames";

// A frame by hand: the length field, the header text, zeros to the next multiple of 8, the bytes.
function frame(header: string, body: number[], lengthField = header.length): ArrayBuffer {
  const start = Math.ceil((4 + header.length) / 8) * 8;
  const out = new Uint8Array(start + body.length);
  new DataView(out.buffer).setUint32(0, lengthField, true);
  out.set(new TextEncoder().encode(header), 4);
  out.set(body, start);
  return out.buffer;
}

describe("readFrame", () => {
  it.each([
    ['{"colors":1} ', 24],
    ["{  }", 8],
    ['{"colors":1}', 16],
  ])("a header of %j (%#) puts the arrays at %i", (header, at) => {
    const f = readFrame(frame(header, header.includes("colors") ? [7, 8, 9] : []), "sketch");
    expect(f.rgb.byteOffset).toBe(at);
    if (header.includes("colors")) expect([...f.rgb]).toEqual([7, 8, 9]);
  });

  it.each([
    ["fewer than 4 bytes", new Uint8Array([1, 0]).buffer],
    ["a length beyond the buffer", frame("{}", [], 40)],
    ["a header that is no object", frame("[1]", [])],
    ["no bytes at all", null],
  ])("refuses %s with the frame text", (_what, bytes) => {
    expect(() => readFrame(bytes as ArrayBuffer, "sketch")).toThrow(FRAME_CUT);
    expect(() => readFrame(bytes as ArrayBuffer, "window")).toThrow(FRAME_CUT);
  });

  it("reads a sketch channel-major and refuses one with fewer array bytes than its header says", () => {
    const header = { channels: 2, columns: 2, colors: 1, frames: 128, readyColors: 1, clipped: true };
    const bytes = writeFrame(header, [new Int8Array([-1, -2, -3, -4]), new Int8Array([1, 2, 3, 127]), new Uint8Array([9, 8, 7])]);
    const f = readFrame(bytes, "sketch");
    expect([[...f.min], [...f.max], [...f.rgb]]).toEqual([[-1, -2, -3, -4], [1, 2, 3, 127], [9, 8, 7]]);
    expect(f.meta).toMatchObject({ frames: 128, readyColumns: 2, readyColors: 1, clipped: true });
    expect(() => readFrame(bytes.slice(0, bytes.byteLength - 1), "sketch")).toThrow(SKETCH_CUT);
  });

  it.each([
    ["samples", 0, [5, 6, 7]],
    ["exact", 2, [-5, 5, 1, 2, 3]],
    ["mipmap", 2, [-5, 5, 1, 2, 3]],
  ])("a %s window has %i high values and its colours right after them", (wave, highs, rgbAndRest) => {
    const high = new Int16Array(highs === 0 ? [] : [10, 20]);
    const rgb = new Uint8Array(rgbAndRest.slice(-3));
    const bytes = writeFrame(
      { channels: 1, points: 2, columns: 1, wave, fromFrame: 4, toFrame: 6, spectroRows: 1, spectroColumns: 2 },
      [new Int16Array([-16384, 16384]), high, rgb, new Uint8Array([200, 100])],
    );
    const f = readFrame(bytes, "window");
    expect([...f.low]).toEqual([-16384, 16384]);
    expect(f.high.length).toBe(highs);
    expect(f.rgb.byteOffset).toBe(f.low.byteOffset + 4 + highs * 2);
    expect([...f.rgb]).toEqual([...rgb]);
    expect([...f.spectro]).toEqual([200, 100]);
    expect(f.meta).toMatchObject({ spectroWindow: 2048, spectroMinHz: 20 });
    expect(() => readFrame(bytes.slice(0, bytes.byteLength - 1), "window")).toThrow(WINDOW_CUT);
  });
});
