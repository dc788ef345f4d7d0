import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../../transport/api";
import { setLanguage } from "../../i18n";
import { FakeBackend, linkedDaw } from "../../sim/testing";
import { defaultSettings, resetStore, useStore } from "../../store";
import type { DawState, Json, Settings } from "../../types";
import { SpotRow } from "./SpotRow";

let fake: FakeBackend;
const s = () => useStore.getState();
const daw = linkedDaw;
const sound = { id: 7, name: "DOOR", props: { duration: 96_000, sampleRate: 48000, bitDepth: 24, channels: 2, format: "wav" } };
const withFill = daw({ cursor: 480_000, selectionEnd: 480_000 + 48_000 * 2 + 1920 * 5 });

function show(settings: Partial<Settings> = {}, dawState: DawState | null = daw()) {
  useStore.setState({
    selectedId: 7,
    selectedRow: sound as unknown as Json,
    selection: { start: 4800, end: 72_000, sync: 24_000 },
    daw: dawState,
    settings: { ...defaultSettings(), ...settings },
  });
  return render(<SpotRow />);
}
const button = (name: string) => screen.getByRole("button", { name });
const shown = () => s().notifications.map((n) => [n.severity, n.text]);

beforeEach(() => {
  resetStore();
  setLanguage("en");
  fake = new FakeBackend({});
  useTransport(fake);
});
afterEach(() => {
  cleanup();
  useTransport(null);
});

describe("the spot row", () => {
  it("shows the selection, the landing offset by mode and numbers in the page's language", () => {
    show();
    expect(screen.getByText("0:00.1–0:01.5")).toBeTruthy();
    expect(screen.getByText("Sync from start: +0:00.4")).toBeTruthy();
    act(() => s().setSpotMode("start"));
    expect(screen.getByText("Sync from start: 0:00.0")).toBeTruthy();
    act(() => setLanguage("ru"));
    expect(screen.getByText("0:00,1–0:01,5")).toBeTruthy();
  });

  it("notes handles cut by the file's edge", () => {
    show({ handles: { ...defaultSettings().handles, ms: 250 } });
    expect(screen.getByText("handles cut by the file edge")).toBeTruthy();
    act(() => void s().updateSettings({ handles: { ...s().settings.handles, ms: 50 } }, false));
    expect(screen.queryByText("handles cut by the file edge")).toBeNull();
  });

  it("choosing “like handles” with whole-file handles tells where the fades go", () => {
    show({ handles: { ...defaultSettings().handles, wholeFile: true } });
    fireEvent.change(screen.getByRole("combobox", { name: "Spot fades" }), { target: { value: "like" } });
    expect(s().settings.fades.sync.likeHandles).toBe(true);
    expect(shown()).toEqual([["info", "With “whole file” handles the fades go on the file edges"]]);
  });

  it("offers the profile's own lengths; choosing one clears “like handles”", () => {
    show({ fades: { ...defaultSettings().fades, sync: { length: 7, unit: "frames", placement: "plus", likeHandles: true } } });
    const select = screen.getByRole("combobox", { name: "Spot fades" }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(["No fade", "2 frames", "10 frames", "7 frames", "Like handles", "Own length…"]);
    expect(select.value).toBe("like");
    fireEvent.change(select, { target: { value: "len:10" } });
    expect(s().settings.fades.sync).toMatchObject({ length: 10, likeHandles: false });
    expect([...select.options].map((o) => o.text)).not.toContain("7 frames");
  });

  it("steps the handles knob by 10 ms, by 1 ms with shift, and types into the field", () => {
    show();
    const knob = screen.getByRole("slider", { name: "Handle length" });
    fireEvent.keyDown(knob, { key: "ArrowUp" });
    expect(s().settings.handles.ms).toBe(260);
    fireEvent.keyDown(knob, { key: "ArrowDown", shiftKey: true });
    expect(s().settings.handles.ms).toBe(259);
    const field = screen.getByRole("textbox", { name: "Handles, ms" });
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "−40" } });
    fireEvent.blur(field);
    expect(s().settings.handles.ms).toBe(0);
  });

  it.each([
    ["whole-file handles", { handles: { ...defaultSettings().handles, wholeFile: true } }, daw()],
    ["frames without a frame rate", { handles: { ...defaultSettings().handles, unit: "frames" } }, null],
    ["the envelope in force", { envelope: { enabled: true, ms: 10, shape: "sine" } }, daw()],
  ])("disables the handles for %s", (_what, settings, state) => {
    show(settings as Partial<Settings>, state);
    expect(screen.getByRole("slider").getAttribute("aria-disabled")).toBe("true");
    expect((screen.getByRole("textbox") as HTMLInputElement).disabled).toBe(true);
  });

  it("under the envelope the fades are off and the placement shows minus", () => {
    show({ envelope: { enabled: true, ms: 10, shape: "sine" } });
    expect((screen.getByRole("combobox") as HTMLSelectElement).disabled).toBe(true);
    const minus = button("Fade inside") as HTMLButtonElement;
    expect([minus.textContent, minus.disabled]).toEqual(["−", true]);
  });

  it("a sync spot without a fade cannot switch the placement", () => {
    show();
    expect((button("Fade outside") as HTMLButtonElement).disabled).toBe(true);
    act(() => void s().updateSettings({ fades: { ...s().settings.fades, sync: { ...s().settings.fades.sync, length: 2 } } }, false));
    fireEvent.click(button("Fade outside"));
    expect(s().settings.fades.sync.placement).toBe("minus");
  });

  it("for a pending fill: the fill fades, repeat, an idle mode segment and the range on the button", () => {
    show({}, withFill);
    expect(screen.getByRole("combobox", { name: "Fill fades" })).toBeTruthy();
    fireEvent.click(button("Repeat"));
    expect(s().settings.fillRepeat).toBe(true);
    const modes = within(screen.getByRole("group", { name: "Align by" })).getAllByRole("button");
    expect(modes.map((m) => m.getAttribute("aria-pressed"))).toEqual(["false", "false", "false"]);
    expect(modes[0].getAttribute("data-tip")).toBe("A fill needs no alignment: the copies start at the range start");
    expect(document.querySelector(".spot-button")?.textContent).toBe("00:02:05Fill");
  });

  it("without a fill: no repeat, the lit mode and the plain Spot button", () => {
    show();
    expect(screen.queryByRole("button", { name: "Repeat" })).toBeNull();
    expect(button("Sync").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(button("End"));
    expect(s().spotMode).toBe("end");
    expect(button("Spot").textContent).toBe("Spot");
  });

  it.each([
    [10_000, 24_000, 10_000],
    [90_000, 24_000, 72_000],
    [null, 24_000, 4800],
  ])("the sync button with the playhead at %j moves the sync point from %i to %i", (playhead, _from, want) => {
    show();
    act(() => useStore.setState({ playhead }));
    fireEvent.click(button("Sync point"));
    expect(s().selection.sync).toBe(want);
  });

  it("names the export folder in the export tip", () => {
    show({ exportFolder: "/Volumes/FX/Out" });
    expect(button("To folder").getAttribute("data-tip")).toBe("Write the selection to the folder /Volumes/FX/Out (E)");
  });
});
