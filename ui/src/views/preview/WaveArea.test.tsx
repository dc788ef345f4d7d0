import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../../transport/api";
import { setLanguage } from "../../i18n";
import { FakeBackend } from "../../sim/testing";
import { resetStore, useStore } from "../../store";
import type { DawState } from "../../types";
import { Splitter, WaveArea } from "./WaveArea";

let fake: FakeBackend;
const height = () => useStore.getState().settings.previewHeight;
const settle = async () => {
  for (let i = 0; i < 5; ++i) await Promise.resolve();
};
const saved = () => fake.calls.filter((c) => c.name === "save_settings").map((c) => (c.args.settings as { previewHeight: number }).previewHeight);

beforeEach(() => {
  resetStore();
  setLanguage("en");
  fake = new FakeBackend({});
  useTransport(fake);
  window.innerHeight = 1000; // heights up to 680
  useStore.getState().updateSettings({ previewHeight: 300 }, false);
});
afterEach(() => {
  cleanup();
  useTransport(null);
});

describe("the height splitter", () => {
  it("follows a drag live, saves on release and clamps to the window", async () => {
    render(<Splitter />);
    const bar = screen.getByRole("separator", { name: "Wave height" });
    fireEvent.pointerDown(bar, { button: 0, clientY: 500, pointerId: 1 });
    fireEvent.pointerMove(bar, { clientY: 450, pointerId: 1 });
    await settle();
    expect([height(), saved()]).toEqual([350, []]);
    fireEvent.pointerMove(bar, { clientY: 0, pointerId: 1 });
    fireEvent.pointerUp(bar, { clientY: 0, pointerId: 1 });
    await settle();
    expect([height(), saved()]).toEqual([680, [680]]);
  });

  it("goes back to 148 on a double click and moves by 10 with the arrow keys", async () => {
    render(<Splitter />);
    const bar = screen.getByRole("separator", { name: "Wave height" });
    fireEvent.keyDown(bar, { key: "ArrowUp" });
    fireEvent.keyDown(bar, { key: "ArrowDown" });
    fireEvent.keyDown(bar, { key: "ArrowDown" });
    fireEvent.doubleClick(bar);
    await settle();
    expect([height(), saved()]).toEqual([148, [310, 300, 290, 148]]);
  });
});

describe("the ruler's right click", () => {
  const daw = (frameRate: number): DawState => ({
    link: "connected",
    sessionName: "S",
    sampleRate: 48000,
    bitDepth: 24,
    frameRate,
    cursor: 0,
    selectionEnd: 0,
    trackColor: null,
    targetTrack: null,
    trackError: null,
    error: null,
  });
  const sound = { id: 1, name: "S1", props: { duration: 48000, sampleRate: 48000, bitDepth: 24, channels: 2, format: "wav" } };

  it.each([
    ["frames and a known rate", "frames", 25, true],
    ["handles in ms", "ms", 25, false],
    ["no known rate", "frames", 0, false],
  ])("with %s %s", (_, unit, rate, toggles) => {
    const s = useStore.getState();
    useStore.setState({ selectedId: 1, selectedRow: sound, daw: daw(rate), settings: { ...s.settings, handles: { ...s.settings.handles, unit } } });
    const { container } = render(<WaveArea />);
    fireEvent.contextMenu(container.querySelector(".wave-ruler")!);
    const after = useStore.getState();
    expect(after.settings.rulerFrames).toBe(toggles);
    expect(after.message?.text ?? null).toBe(toggles ? null : "Frames are unavailable: the session frame rate is unknown");
  });
});
