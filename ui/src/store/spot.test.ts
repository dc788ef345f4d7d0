import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../transport/api";
import { setLanguage } from "../i18n";
import { type Answers, FakeBackend, linkedDaw } from "../sim/testing";
import type { Json, Settings } from "../types";
import { joystickEvents } from "./joystick";
import { defaultSettings, resetStore, useStore } from "./index";
import { type SpotAnswer, spotReport } from "./spot";

const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; ++i) await Promise.resolve();
};
const coded = (code: string, params: Record<string, unknown> = {}) => JSON.stringify({ code, params });
const sound = { id: 7, name: "DOOR", props: { duration: 96_000, sampleRate: 48000, bitDepth: 24, channels: 2, format: "wav" } };
const daw = linkedDaw;
const answer = (over: Partial<SpotAnswer> = {}): SpotAnswer => ({
  trackName: "SFX 3",
  cursor: 173_391_360,
  sampleRate: 48000,
  frameRate: 25,
  fill: null,
  overClip: false,
  trimmedBefore: 0,
  trimmedAfter: 0,
  channelFit: null,
  whole: false,
  fadesPending: false,
  movedTo: null,
  warnings: [],
  ...over,
});

function start(answers: Answers = {}, settings: Partial<Settings> = {}) {
  const fake = new FakeBackend(answers);
  useTransport(fake);
  useStore.setState({
    selectedId: 7,
    selectedRow: sound as unknown as Json,
    selection: { start: 4800, end: 48_000, sync: 9600 },
    spotMode: "end",
    daw: daw(),
    settings: { ...defaultSettings(), ...settings },
  });
  return fake;
}
const sent = (fake: FakeBackend, name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);
const shown = () => s().notifications.map((n) => [n.severity, n.text]);

beforeEach(() => {
  resetStore();
  setLanguage("en");
});
afterEach(() => useTransport(null));

describe("the spot request", () => {
  it.each([
    ["envelope off, pitch +12", {}, 12, null, { swapLr: false, reverse: false, normalizeDbfs: null, rate: 2 }],
    [
      "envelope and normalize on, pitch −12",
      { envelope: { enabled: true, ms: 20, shape: "sCurve" }, normalize: { enabled: true, targetDbfs: -6 } },
      -12,
      { ms: 20, shape: "sCurve" },
      { swapLr: false, reverse: false, normalizeDbfs: -6, rate: 0.5 },
    ],
  ])("with %s", async (_what, settings, pitchSemitones, envelope, processing) => {
    const fake = start({ spot: () => answer() }, settings as Partial<Settings>);
    useStore.setState({ pitchSemitones, channels: { enabled: [1], sumMono: false } });
    await s().spotSelected();
    const request = sent(fake, "spot")[0].request;
    expect(request).toEqual({
      fileId: 7,
      selectionStart: 4800,
      selectionEnd: 48_000,
      syncPoint: 9600,
      mode: "end",
      handles: s().settings.handles,
      fades: s().settings.fades,
      neighbours: "trim",
      channelFit: s().settings.channelFit,
      channels: { enabled: [1], sumMono: false },
      repeat: false,
      envelope,
      processing,
    });
  });

  it("stops the audition and answers on success", async () => {
    const fake = start({ spot: () => answer() });
    useStore.setState({ playing: true });
    expect(await s().spotSelected()).toMatchObject({ trackName: "SFX 3" });
    expect(s().playing).toBe(false);
    expect(fake.count("stop")).toBe(1);
  });

  it("shows a refusal as an error in the user's words and changes nothing else", async () => {
    const fake = start({
      spot: () => {
        throw coded("daw.shuffle");
      },
    });
    useStore.setState({ playing: true });
    const before = { ...s(), notifications: [], message: null };
    expect(await s().spotSelected()).toBeNull();
    expect(shown()).toEqual([["error", "Shuffle is on in Pro Tools — the spot would move the neighbouring clips. Switch to Slip, Spot or Grid"]]);
    expect({ ...s(), notifications: [], message: null }).toEqual(before);
    expect(fake.count("stop")).toBe(0);
  });

  it("sends nothing without a readable sound", async () => {
    const fake = start({ spot: () => answer() });
    useStore.setState({ selectedRow: { id: 7, name: "broken" } });
    expect(await s().spotSelected()).toBeNull();
    expect(fake.count("spot")).toBe(0);
  });

  it("a spot asked for by the joystick window spots and reports", async () => {
    start({ spot: () => answer({ movedTo: "SFX 4" }) });
    const handler = joystickEvents(useStore.setState, useStore.getState).find(([name]) => name === "joystick://spot")![1] as () => void;
    handler();
    await settle();
    expect(shown()).toEqual([["success", "Spotted on SFX 3 at 01:00:12:08 · → SFX 4"]]);
  });
});

describe("the spot report", () => {
  const fill = { rangeStart: 48_000 * 3600, rangeEnd: 48_000 * 3602 + 1920 * 5, copies: 3, shortBy: 0 };
  it.each([
    ["a sync spot", answer(), [["success", "Spotted on SFX 3 at 01:00:12:08"]]],
    ["no rate", answer({ frameRate: 0 }), [["success", "Spotted on SFX 3 at --:--:--:--"]]],
    ["a fill", answer({ fill }), [["success", "Filled on SFX 3 from 01:00:00:00: 00:02:05, copies: 3"]]],
    [
      "a fill with warnings",
      answer({ fill, warnings: [coded("daw.noTrackSelected"), "plain"] }),
      [
        ["success", "Filled on SFX 3 from 01:00:00:00: 00:02:05, copies: 3"],
        ["warn", "The clip is in place. No track is selected in Pro Tools — select the one to place the sound on; plain"],
      ],
    ],
    [
      "a short last copy",
      answer({ fill: { ...fill, shortBy: 1920 * 12 } }),
      [
        ["success", "Filled on SFX 3 from 01:00:00:00: 00:02:05, copies: 3"],
        ["info", "The last copy is shorter: 00:00:12"],
      ],
    ],
    ["over a clip and trimmed", answer({ overClip: true, trimmedBefore: 100 }), [["success", "Spotted on SFX 3 at 01:00:12:08 · placed over a clip"]]],
    [
      "every note",
      answer({ trimmedAfter: 5, channelFit: "stereoToMonoSum", whole: true, fadesPending: true, movedTo: "SFX 4" }),
      [["success", "Spotted on SFX 3 at 01:00:12:08 · handles trimmed by the neighbouring clips · stereo → mono sum · whole file · fades on the way… · → SFX 4"]],
    ],
  ])("of %s", (_what, a, want) => {
    expect(spotReport(a).map((n) => [n.severity, n.text])).toEqual(want);
  });
});

describe("export", () => {
  it("without a folder warns and sends nothing", async () => {
    const fake = start({}, { exportFolder: null });
    await s().exportSelected();
    expect(fake.count("export_to_folder")).toBe(0);
    expect(shown()).toEqual([["warn", "No folder for “To folder” yet. Choose it in Settings"]]);
  });

  it.each([
    [true, "Copied to folder: DOOR 2.wav"],
    [false, "Written to folder: DOOR 2.wav"],
  ])("copied %s: sends the request with the edges in order and names the file", async (copied, text) => {
    const fake = start({ export_to_folder: () => ({ path: "/out/DOOR 2.wav", copied }) }, { exportFolder: "/out" });
    useStore.setState({ selection: { start: 48_000, end: 4800, sync: 9600 }, pitchSemitones: 12 });
    await s().exportSelected();
    expect(sent(fake, "export_to_folder")[0].request).toEqual({
      fileId: 7,
      selectionStart: 4800,
      selectionEnd: 48_000,
      handles: s().settings.handles,
      channels: null,
      envelope: null,
      processing: { swapLr: false, reverse: false, normalizeDbfs: null, rate: 2 },
    });
    expect(shown()).toEqual([["success", text]]);
  });

  it("shows a refused export as an error", async () => {
    start(
      {
        export_to_folder: () => {
          throw coded("app.notFolder", { path: "/out" });
        },
      },
      { exportFolder: "/out" },
    );
    await s().exportSelected();
    expect(shown()).toEqual([["error", "/out is not a folder. Choose a folder"]]);
  });

  it.each([
    ["/Volumes/FX/Out", "/Volumes/FX/Out"],
    [null, "/old"],
  ])("a chosen folder %s is kept without saving", async (chosen, want) => {
    const fake = start({ choose_export_folder: () => chosen }, { exportFolder: "/old" });
    await s().chooseExportFolder();
    expect(s().settings.exportFolder).toBe(want);
    expect(fake.count("save_settings")).toBe(0);
  });
});

describe("joystick actions of the main window", () => {
  it.each([
    ["none", "down", "down"],
    ["down", "down", "none"],
    ["down", "up", "up"],
  ])("after-spot %s pressing %s sends %s and takes the answer", async (current, pressed, want) => {
    const fake = start({ set_after_spot: (a) => ({ ...defaultSettings(), afterSpot: a.mode as string }) }, { afterSpot: current });
    await s().pressAfterSpot(pressed as "down");
    expect(sent(fake, "set_after_spot")).toEqual([{ mode: want }]);
    expect(s().settings.afterSpot).toBe(want);
  });

  it("steps from the main window and warns of a failure", async () => {
    const fake = start({
      joystick: () => {
        throw coded("daw.noSession");
      },
    });
    await s().joystick("left");
    expect(sent(fake, "joystick")).toEqual([{ direction: "left", fromWindow: false }]);
    expect(shown()).toEqual([["warn", "No session is open in Pro Tools"]]);
  });
});
