import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../transport/api";
import { setLanguage } from "../i18n";
import { type Answers, FakeBackend, previewAnswers } from "../sim/testing";
import type { Json, Settings } from "../types";
import { auditionEvents } from "./audition";
import { defaultSettings, GAIN_SAVE_MS, resetStore, useStore } from "./index";

const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; ++i) await Promise.resolve();
};
const sound = (id: number, channels: number, duration = 480_000): Json => ({
  id,
  name: `S${id}`,
  props: { duration, sampleRate: 48000, bitDepth: 24, channels, format: "wav" },
});

async function start(settings: Partial<Settings> = {}, answers: Answers = {}, channels = 2) {
  const fake = new FakeBackend({ ...previewAnswers(), ...answers });
  useTransport(fake);
  useStore.setState({ rows: [sound(1, channels)], settings: { ...defaultSettings(), autoAudition: false, ...settings } });
  s().select(1);
  await settle();
  fake.calls.length = 0;
  return fake;
}
const sent = (fake: FakeBackend, name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);

beforeEach(() => {
  vi.useFakeTimers();
  resetStore();
  setLanguage("en");
});
afterEach(() => {
  useTransport(null);
  vi.useRealTimers();
});

describe("play and stop", () => {
  it.each([
    ["forward from the playhead", false, 1000, 1000],
    ["forward with the playhead at the end", false, 480_000, 0],
    ["reversed with the playhead at 0", true, 0, 480_000],
    ["reversed from the playhead", true, 1000, 1000],
    ["reversed with no playhead", true, null, 480_000],
  ])("plays %s", async (_what, reverse, playhead, from) => {
    const fake = await start();
    useStore.setState({ reverse, playhead });
    s().play();
    await settle();
    expect(sent(fake, "play")).toEqual([{ fileId: 1, fromSample: from, channels: null }]);
    expect(s()).toMatchObject({ playing: true, playhead: from });
  });

  it.each([
    [false, null],
    [true, { start: 0, end: 480_000 }],
  ])("with looping %s sends the loop region %j before the play", async (loopPlayback, region) => {
    const fake = await start({ loopPlayback });
    s().play();
    await settle();
    expect(fake.calls.map((c) => c.name)).toEqual(["set_loop", "play"]);
    expect(fake.calls[0].args).toEqual({ region });
  });

  // A tick already on its way when the page stopped turned playing back on, and the
  // controller's report of the stop (position 0) then sent the playhead home.
  it("positions reported after the page's stop leave the playhead where it stopped", async () => {
    await start();
    const [[, onPosition]] = auditionEvents(useStore.setState, useStore.getState);
    const fake = { emit: (_: string, p: unknown) => (onPosition as (p: unknown) => void)(p) };
    s().play();
    fake.emit("playback://position", { fileId: 1, position: 5000, playing: true, ended: false });
    s().stop();
    fake.emit("playback://position", { fileId: 1, position: 6000, playing: true, ended: false });
    fake.emit("playback://position", { fileId: 1, position: 0, playing: false, ended: false });
    expect(s()).toMatchObject({ playing: false, playhead: 5000 });
    s().play();
    fake.emit("playback://position", { fileId: 1, position: 7000, playing: true, ended: false });
    expect(s()).toMatchObject({ playing: true, playhead: 7000 });
  });

  it("a failed play stops the playing flag and warns", async () => {
    await start({}, { play: () => Promise.reject(JSON.stringify({ code: "playback.noDevice", params: {} })) });
    s().play();
    await settle();
    expect(s().playing).toBe(false);
    expect(s().message?.severity).toBe("warn");
  });

  it.each([
    ["fromStart", 0],
    ["resume", 5000],
  ])("stopping with %s leaves the playhead at %i", async (spaceAfterStop, at) => {
    const fake = await start({ spaceAfterStop });
    s().play();
    useStore.setState({ playhead: 5000 });
    s().stop();
    await settle();
    expect(s()).toMatchObject({ playing: false, playhead: at });
    expect(fake.count("stop")).toBe(1);
  });

  it.each([
    [false, 1234.6, 1235, 0],
    [false, 900_000, 480_000, 0],
    [false, -3, 0, 0],
    [true, 1234.6, 1235, 1],
  ])("a click on the wave with play-on-click %s at %d puts the playhead at %i and plays %i times", async (playOnClick, at, playhead, plays) => {
    const fake = await start({ playOnClick });
    s().clickWave(at);
    await settle();
    expect(s().playhead).toBe(playhead);
    expect(sent(fake, "play")).toHaveLength(plays);
  });
});

describe("gain and pitch", () => {
  it("saves the gain 400 ms after the last change, at the fine step", async () => {
    const fake = await start();
    s().setGainDb(-3.04);
    vi.advanceTimersByTime(GAIN_SAVE_MS - 1);
    s().nudgeGain(-2);
    vi.advanceTimersByTime(GAIN_SAVE_MS - 1);
    await settle();
    expect(fake.count("save_settings")).toBe(0);
    expect(sent(fake, "set_gain")).toEqual([{ db: -3 }, { db: -5 }]);
    vi.advanceTimersByTime(1);
    await settle();
    expect(sent(fake, "save_settings").map((a) => (a.settings as Settings).auditionGainDb)).toEqual([-5]);
  });

  it("a gain back at the saved value is not saved again", async () => {
    const fake = await start({ auditionGainDb: 0 });
    s().setGainDb(-4);
    s().setGainDb(0);
    vi.advanceTimersByTime(GAIN_SAVE_MS);
    await settle();
    expect(fake.count("save_settings")).toBe(0);
  });

  it.each([
    [12, 2],
    [-12, 0.5],
    [0.004, 1],
  ])("pitch %d semitones sends the rate %d", async (v, rate) => {
    const fake = await start();
    s().setPitchSemitones(v);
    await settle();
    expect(sent(fake, "set_rate")[0].rate).toBeCloseTo(rate, 9);
  });
});

describe("channels and processing", () => {
  it.each([
    ["the only enabled channel cannot be turned off", { enabled: [1], sumMono: false }, 1, false, { enabled: [1], sumMono: false }, 0],
    ["turning one off", null, 0, false, { enabled: [1], sumMono: false }, 1],
    ["turning the last one back on stores null", { enabled: [1], sumMono: false }, 0, false, null, 1],
    ["solo", null, 1, true, { enabled: [1], sumMono: false }, 1],
    ["solo of the only one turns all on", { enabled: [1], sumMono: false }, 1, true, null, 1],
  ])("%s", async (_what, before, index, solo, after, sends) => {
    const fake = await start();
    useStore.setState({ channels: before });
    s().toggleChannel(index, solo);
    await settle();
    expect(s().channels).toEqual(after);
    expect(sent(fake, "set_channels")).toHaveLength(sends);
  });

  it("Σ mono sticks for the next sounds, and turning it off with all channels on stores null", async () => {
    const fake = await start();
    s().setSumMono(true);
    expect(s()).toMatchObject({ channels: { enabled: [0, 1], sumMono: true }, sumMonoSticky: true });
    s().setSumMono(false);
    await settle();
    expect(s()).toMatchObject({ channels: null, sumMonoSticky: false });
    expect(sent(fake, "set_channels")).toEqual([{ channels: { enabled: [0, 1], sumMono: true } }, { channels: null }]);
  });

  it("swap and reverse send the listening processing; normalize only changes the setting", async () => {
    const fake = await start();
    s().setSwapLr(true);
    s().setReverse(true);
    s().setNormalize(true);
    await settle();
    expect(sent(fake, "set_listen_processing")).toEqual([
      { swapLr: true, reverse: false },
      { swapLr: true, reverse: true },
    ]);
    expect(s().settings.normalize).toEqual({ enabled: true, targetDbfs: -3 });
  });
});
