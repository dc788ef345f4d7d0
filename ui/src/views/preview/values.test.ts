import { describe, expect, it } from "vitest";
import {
  BRIGHTNESS_RANGE,
  channelOrder,
  clockText,
  formatBadge,
  GAIN_RANGE,
  gainText,
  keyboardKeys,
  onRange,
  parseNumber,
  percentText,
  PITCH_RANGE,
  pitchParts,
  selectionShort,
  semitonesOfPercent,
  withCents,
  withSemitones,
} from "./values";

describe("ranges", () => {
  it.each([
    [GAIN_RANGE, -3.46, false, -3],
    [GAIN_RANGE, -3.46, true, -3.5],
    [GAIN_RANGE, 40, false, 12],
    [GAIN_RANGE, -75, true, -60],
    [GAIN_RANGE, Number.NaN, true, 0],
    [PITCH_RANGE, 1.23456, true, 1.23],
    [PITCH_RANGE, -0.004, true, 0],
    // The step's own decimals: 0.75 stays on the 0.25 grid.
    [BRIGHTNESS_RANGE, 0.7, false, 0.75],
    [BRIGHTNESS_RANGE, 1.13, true, 1.15],
  ])("puts %j, %d (fine %s) at %d", (range, v, fine, want) => {
    expect(onRange(range, v, fine)).toBe(want);
  });
});

describe("texts", () => {
  it.each([
    [-60, "−∞ dB"],
    [-75, "−∞ dB"],
    [-59.5, "−59.5 dB"],
    [-6, "−6 dB"],
    [0, "0 dB"],
    [3.2, "+3.2 dB"],
    [12, "+12 dB"],
  ])("gain %d shows %j", (db, want) => {
    expect(gainText(db, "dB")).toBe(want);
  });

  it.each([
    [0.5, { sign: "+", semitones: 0, cents: 50 }],
    [-1.25, { sign: "−", semitones: 1, cents: 25 }],
    [-0.25, { sign: "−", semitones: 0, cents: 25 }],
    [0, { sign: "", semitones: 0, cents: 0 }],
    [12, { sign: "+", semitones: 12, cents: 0 }],
  ])("pitch %d in semitones and cents is %j", (v, want) => {
    expect(pitchParts(v)).toEqual(want);
  });

  it.each([
    [-1.25, 2, 2.25],
    [-1.25, 0, -0.25],
    [0.5, -3, -3.5],
    [0.5, 0, 0.5],
  ])("pitch %d with %i typed into the semitones is %d", (v, n, want) => {
    expect(withSemitones(v, n)).toBeCloseTo(want, 9);
  });

  it.each([
    [1.25, 30, 1.3],
    [0, 30, 0.3],
    // Below zero the typed cents count away from zero, as the field shows them.
    [-1.25, 30, -1.3],
    [-0.25, 40, -0.4],
    // A typed minus was turned round: −7 with −25 gave −6.75.
    [-7, -25, -7.25],
    [-7.5, -25, -7.25],
    [7, -25, 6.75],
    [0, -25, -0.25],
    [-1.25, 0, -1],
  ])("pitch %d with %i typed into the cents is %d", (v, c, want) => {
    expect(withCents(v, c)).toBeCloseTo(want, 9);
  });

  it.each([
    [0, "100.0"],
    [12, "200.0"],
    [-12, "50.0"],
    [1, "105.9"],
  ])("pitch %d is %s percent", (v, want) => {
    expect(percentText(v)).toBe(want);
  });

  it.each([
    [200, 12],
    [50, -12],
    [0, 0],
    [-5, 0],
  ])("%d percent is %d semitones", (p, want) => {
    expect(semitonesOfPercent(p)).toBeCloseTo(want, 9);
  });

  it.each([
    ["2,5", 2.5],
    ["−3", -3],
    [" −1,25 ", -1.25],
    ["abc", null],
    ["", null],
    ["1e", null],
  ])("the field text %j holds %j", (text, want) => {
    expect(parseNumber(text)).toBe(want);
  });

  it.each([
    [48000, 24, "48k/24"],
    [44100, 16, "44.1k/16"],
    [96000, 32, "96k/32"],
  ])("format %i/%i is %s", (rate, bits, want) => {
    expect(formatBadge(rate, bits)).toBe(want);
  });

  it.each([
    [48000 * 125.4, 48000, null, "2:05.4"],
    [48000 * 3725.25, 48000, null, "1:02:05.3"],
    [48000 * 2.5, 48000, 25, "00:00:02:12"],
    [48000 * 3661.96, 48000, 25, "01:01:01:24"],
    [0, 48000, null, "0:00.0"],
  ])("%d samples at %i (frame rate %j) read %s", (samples, rate, fps, want) => {
    expect(clockText(samples, rate, fps)).toBe(want);
  });
});

describe("the short mark", () => {
  const daw = { cursor: 48_000, selectionEnd: 48_000 * 3, sampleRate: 48_000 };
  it.each([
    ["a second against two is short", 48_000, daw, false, true],
    ["two seconds against two are not", 96_000, daw, false, false],
    ["a second with repeat fill on is not", 48_000, daw, true, false],
    ["with no timeline range nothing is", 48_000, { ...daw, selectionEnd: 48_000 }, false, false],
    ["with no workstation nothing is", 48_000, null, false, false],
    // 1.5 s of a 96 kHz sound against the 2 s range of a 48 kHz session.
    ["a sound of another rate is compared in seconds", 144_000, daw, false, true],
  ])("%s", (_what, samples, d, fill, want) => {
    expect(selectionShort(samples, samples === 144_000 ? 96_000 : 48_000, d, fill)).toBe(want);
  });
});

describe("channels and keys", () => {
  it.each([
    [2, ["L", "R"], [0, 1]],
    [6, ["L", "C", "R", "Ls", "Rs", "LFE"], [0, 2, 1, 4, 5, 3]],
    [3, ["Ch 1", "Ch 2", "Ch 3"], [0, 1, 2]],
  ])("%i channels show as %j", (n, labels, indices) => {
    expect(channelOrder(n).map((c) => c.label)).toEqual(labels);
    expect(channelOrder(n).map((c) => c.index)).toEqual(indices);
  });

  it("has 25 keys with the black ones at 1, 3, 6, 8, 10 above the root, placed by the white keys left of them", () => {
    const keys = keyboardKeys();
    expect(keys).toHaveLength(25);
    expect(keys.filter((k) => k.black).map((k) => k.interval)).toEqual([-11, -9, -6, -4, -2, 1, 3, 6, 8, 10]);
    expect(keys.filter((k) => !k.black)).toHaveLength(15);
    // -11 lies after one white key (-12): 12 − 4.
    expect(keys.find((k) => k.interval === -11)?.left).toBe(8);
    expect(keys.find((k) => k.interval === 1)?.left).toBe(8 * 12 - 4);
  });
});
