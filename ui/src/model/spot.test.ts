import { describe, expect, it } from "vitest";
import { linkedDaw } from "../sim/testing";
import type { DawState, Settings } from "../types";
import { defaultSettings } from "./settings";
import { arInForce, edgeFade, fadeGeometry, handlesBand, landingOffset } from "./spot";
import { lengthText, timecodeText } from "./timecode";

const linked = linkedDaw;
const withFill = linked({ cursor: 1000, selectionEnd: 49_000 });
const state = (settings: Partial<Settings> = {}, daw: DawState | null = linked(), selection = { start: 48_000, end: 96_000, sync: 60_000 }) => ({
  settings: { ...defaultSettings(), ...settings },
  daw,
  selection,
});
const handles = (over: Partial<Settings["handles"]>) => ({ handles: { ...defaultSettings().handles, ...over } });
const envelopeOn = { envelope: { enabled: true, ms: 10, shape: "sine" } };

describe("attack and release envelope", () => {
  it.each([
    ["off", {}, linked(), false],
    ["on", envelopeOn, linked(), true],
    ["on at 0 ms", { envelope: { enabled: true, ms: 0, shape: "sine" } }, linked(), false],
    ["on with a fill pending", envelopeOn, withFill, true],
    ["on with a repeat fill pending", { ...envelopeOn, fillRepeat: true }, withFill, false],
    ["on with repeat but no range", { ...envelopeOn, fillRepeat: true }, linked(), true],
  ])("%s: in force %s", (_what, settings, daw, want) => {
    expect(arInForce(state(settings, daw))).toBe(want);
  });
});

describe("handles band", () => {
  // A 48 kHz sound of 4 s; the selection is 1 s to 2 s.
  it.each([
    ["250 ms", handles({ ms: 250 }), linked(), { from: 36_000, to: 108_000, clipped: false }],
    ["0 ms", handles({ ms: 0 }), linked(), null],
    ["beyond the file's start", handles({ ms: 1500 }), linked(), { from: 0, to: 168_000, clipped: true }],
    ["clamped to ten minutes", handles({ ms: 10_000_000 }), linked(), { from: 0, to: 192_000, clipped: true }],
    ["10 frames at 25 fps", handles({ unit: "frames", frames: 10 }), linked(), { from: 28_800, to: 115_200, clipped: false }],
    ["frames without a frame rate", handles({ unit: "frames", frames: 10 }), null, null],
    ["the whole file", handles({ wholeFile: true }), linked(), { from: 0, to: 192_000, clipped: false }],
    ["under the envelope", { ...handles({ ms: 250 }), ...envelopeOn }, linked(), null],
  ])("%s", (_what, settings, daw, want) => {
    expect(handlesBand(state(settings, daw), 192_000, 48_000)).toEqual(want);
  });
});

describe("edge fade", () => {
  const sync = (over: Partial<Settings["fades"]["sync"]>) => ({ fades: { ...defaultSettings().fades, sync: { ...defaultSettings().fades.sync, ...over } } });
  it.each([
    ["the sync profile", sync({ length: 2 }), linked(), { kind: "sync", length: 2, unit: "frames" }],
    ["the fill profile for a pending fill", sync({ length: 7 }), withFill, { kind: "fill", length: 2, unit: "frames" }],
    ["like handles in ms", { ...sync({ likeHandles: true }), ...handles({ ms: 120 }) }, linked(), { length: 120, unit: "ms", likeHandles: true }],
    ["like whole-file handles", { ...sync({ likeHandles: true }), ...handles({ wholeFile: true }) }, linked(), { length: 0, likeHandles: true }],
    ["a length clamped", sync({ length: 900_000 }), linked(), { length: 432_000 }],
  ])("%s", (_what, settings, daw, want) => {
    expect(edgeFade(state(settings, daw))).toMatchObject(want);
  });
});

describe("fades overlay", () => {
  const sync = (length: number, unit: string, placement: string) => ({
    fades: { ...defaultSettings().fades, sync: { length, unit, placement, likeHandles: false } },
  });
  it("puts a plus fade outside each edge at its full length", () => {
    expect(fadeGeometry(state(sync(2, "frames", "plus")), 48_000)).toEqual({
      fades: [
        { from: 44_160, to: 48_000, rising: true },
        { from: 96_000, to: 99_840, rising: false },
      ],
      label: { count: 2, unit: "frames", inside: false },
      envelope: null,
    });
  });
  it("keeps a minus fade within half the selection", () => {
    const g = fadeGeometry(state(sync(40_000, "ms", "minus")), 48_000);
    expect(g?.fades).toEqual([
      { from: 48_000, to: 72_000, rising: true },
      { from: 72_000, to: 96_000, rising: false },
    ]);
    expect(g?.label).toEqual({ count: 40_000, unit: "ms", inside: true });
  });
  it("draws the envelope inside under the envelope", () => {
    const g = fadeGeometry(state({ ...sync(2, "frames", "plus"), ...envelopeOn }), 48_000);
    expect(g?.label).toEqual({ count: 10, unit: "ms", inside: true });
    expect(g?.envelope).toEqual({ attack: { from: 48_000, to: 48_480 }, release: { from: 95_520, to: 96_000 }, shape: "sine" });
  });
  it.each([
    ["no fade", sync(0, "frames", "plus"), linked()],
    ["frames without a frame rate", sync(2, "frames", "plus"), null],
  ])("draws nothing for %s", (_what, settings, daw) => {
    expect(fadeGeometry(state(settings, daw), 48_000)).toBeNull();
  });
});

it.each([
  ["start", 0],
  ["sync", 12_000],
  ["end", 48_000],
])("the landing point of mode %s lies %i samples from the start", (mode, want) => {
  expect(landingOffset({ start: 48_000, end: 96_000, sync: 60_000 }, mode)).toBe(want);
});

describe("workstation times", () => {
  it.each([
    [173_391_360, 48_000, 25, "01:00:12:08"],
    [48_000 * 3600 * 25 + 1920, 48_000, 25, "01:00:00:01"], // hours modulo 24
    [1919, 48_000, 25, "00:00:00:00"],
    [1920, 48_000, 25, "00:00:00:01"],
    [47_999, 48_000, 29.97, "00:00:00:29"],
    [1000, 0, 25, "--:--:--:--"],
    [1000, 48_000, 0, "--:--:--:--"],
  ])("position %i at %i Hz and %d fps reads %s", (samples, rate, fps, want) => {
    expect(timecodeText(samples, rate, fps)).toBe(want);
  });
  it.each([
    [96_000 + 9600, "00:02:05"],
    [48_000 * 3661, "01:01:01:00"],
  ])("length %i reads %s", (samples, want) => {
    expect(lengthText(samples, 48_000, 25)).toBe(want);
  });
});
