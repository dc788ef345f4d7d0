import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import type { Json } from "../../types";
import { historyTime, parseSnaps, sizeText, spotDetails, spotLine, wholeIn } from "./format";

afterEach(() => setLanguage("ru"));

describe("sizes", () => {
  it.each([
    ["ru", 0, "0 Б"],
    ["ru", 1023, "1023 Б"],
    ["ru", 1536, "1,5 КБ"],
    ["en", 1536, "1.5 KB"],
    ["en", 1024 * 1024 * 1.5, "1.5 MB"],
    ["en", -5, "0 B"],
  ])("in %s, %d bytes read %s", (language, bytes, want) => {
    setLanguage(language);
    expect(sizeText(bytes)).toBe(want);
  });
});

describe("numbers typed into the days fields", () => {
  it.each([
    ["abc", 30],
    ["", 30],
    ["400", 365],
    ["0", 1],
    ["7,6", 8],
    ["−3", 1],
  ])("%j keeps %d of the history", (text, want) => {
    expect(wholeIn(text, 1, 365, 30)).toBe(want);
  });
});

describe("snap lists", () => {
  it.each<[string, number[] | null]>([
    ["−6; −3, 0", [-6, -3, 0]],
    ["-6 -3\t0 -3", [-6, -3, 0]],
    ["3, x", null],
    ["20, -99.999", [-60, 12]],
    ["1.234, 1.231", [1.23]],
    ["", []],
  ])("%j saves %j", (text, want) => {
    expect(parseSnaps(text, -60, 12)).toEqual(want);
  });

  it("keeps the lowest eight of twelve pitch snaps", () => {
    expect(parseSnaps("12 11 10 9 8 7 6 5 4 3 2 1", -24, 24)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });
});

describe("history times", () => {
  const now = new Date(2026, 11, 17, 15, 30).getTime();
  it.each([
    ["ru", new Date(2026, 11, 17, 9, 5), "09:05"],
    ["en", new Date(2026, 11, 17, 9, 5), "09:05"],
    ["ru", new Date(2026, 11, 3, 23, 59), "03.12 23:59"],
    ["en", new Date(2026, 11, 3, 23, 59), "03/12 23:59"],
    ["en", new Date(2025, 11, 17, 9, 5), "17/12 09:05"],
  ])("in %s %s reads %s", (language, at, want) => {
    expect(historyTime(at.getTime(), now, language)).toBe(want);
  });
});

describe("a spot's lines", () => {
  const spot = (over: Record<string, unknown> = {}, details: Record<string, unknown> | null = {}) => ({
    sound: { name: "DOOR" },
    track: "FX 1",
    session: "Reel 3",
    cursor: 48000 * 3600 + 48000 * 12 + 1920 * 8,
    sampleRate: 48000,
    frameRate: 25,
    channels: { enabled: [0, 1], sumMono: false },
    ...over,
    details:
      details === null
        ? null
        : { kind: "", repeat: false, copies: 1, rangeIn: 0, rangeOut: 0, fadeIn: 0, fadeOut: 0, crossfade: 0, swapLr: false, reverse: false, normalizeDbfs: null, envelopeMs: 0, pitchSemitones: 0, ...details },
  });
  const stereo = { props: { channels: 2 } };

  it.each<[string, Record<string, unknown>, Json, string]>([
    ["every channel, no sum", {}, stereo, "FX 1 · Reel 3 · 01:00:12:08"],
    ["one of two", { channels: { enabled: [1], sumMono: false } }, stereo, "FX 1 · Reel 3 · 01:00:12:08 · channels R"],
    ["both summed", { channels: { enabled: [0, 1], sumMono: true } }, stereo, "FX 1 · Reel 3 · 01:00:12:08 · channels Σ L+R"],
    ["a gone file, every channel", {}, null, "FX 1 · Reel 3 · 01:00:12:08"],
  ])("%s", (_, over, file, want) => {
    setLanguage("en");
    expect(spotLine(spot(over), file)).toBe(want);
  });

  it.each<[string, Record<string, unknown> | null, string]>([
    ["nothing more", {}, "spot"],
    ["no details at all", null, ""],
    ["a repeat fill", { kind: "fill", repeat: true, copies: 3 }, "repeat, copies: 3"],
    ["a fill", { kind: "fill", rangeIn: 0, rangeOut: 48000 * 2 + 1920 * 5 }, "fill 00:02:05"],
    [
      "every extra",
      { kind: "sync", fadeIn: 480, fadeOut: 0, crossfade: 10, swapLr: true, reverse: true, normalizeDbfs: -1.25, envelopeMs: 10, pitchSemitones: -1.5 },
      "spot · fades 10/0 ms · crossfades · LR swap · reverse · normalised to −1.3 dB · envelope 10 ms · pitch −1.5 st",
    ],
    ["a pitch up, whole", { pitchSemitones: 2 }, "spot · pitch +2 st"],
  ])("%s", (_, details, want) => {
    setLanguage("en");
    expect(spotDetails(spot({}, details))).toBe(want);
  });

  it("writes Russian decimals with a comma", () => {
    setLanguage("ru");
    expect(spotDetails(spot({}, { pitchSemitones: 0.25, normalizeDbfs: -3 }))).toBe("спот · нормализация −3,0 дБ · высота +0,25 пт");
  });
});
