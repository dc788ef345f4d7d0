import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../../api";
import { setLanguage } from "../../i18n";
import { FakeBackend } from "../../sim/testing";
import { resetStore, useStore } from "../../store";
import { Splitter } from "./WaveArea";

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
