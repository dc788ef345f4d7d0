import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../../transport/api";
import { setLanguage } from "../../i18n";
import { type Answers, FakeBackend } from "../../sim/testing";
import { defaultSettings, resetStore, useStore } from "../../store";
import type { Settings } from "../../types";
import { DialogsHost } from "../dialogs/DialogsHost";
import { JoystickSettings } from "./JoystickSettings";

let fake: FakeBackend;
const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; ++i) await act(() => Promise.resolve());
};
const coded = (code: string, params: Record<string, unknown> = {}) => JSON.stringify({ code, params });
const problem = coded("hotkey.taken", { shortcut: "F13" });
const sent = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);
const saved = () => sent("save_settings").map((a) => (a.settings as Settings).globalJoystick);
const key = (name: string) => screen.getByRole("button", { name });
const press = (code: string, mods: Partial<KeyboardEventInit> = {}) => fireEvent.keyDown(window, { code, ...mods });

async function show(keys: Partial<Settings["globalJoystick"]> = {}, answers: Answers = {}) {
  fake = new FakeBackend({
    global_joystick_status: () => ({ active: true, problems: [problem] }),
    joystick_capture: (a) => ({ active: a.active, problems: [] }),
    ...answers,
  });
  useTransport(fake);
  useStore.setState({ settings: { ...defaultSettings(), globalJoystick: { ...defaultSettings().globalJoystick, ...keys } } });
  const view = render(<JoystickSettings />);
  await settle();
  return view;
}

beforeEach(() => {
  resetStore();
  setLanguage("en");
});
afterEach(() => {
  cleanup();
  useTransport(null);
});

describe("the joystick settings", () => {
  it("shows each direction's key in symbols and the status's problems", async () => {
    await show({ right: "Control+Alt+KeyP", left: "" });
    expect(["Up", "Down", "Left", "Right"].map((n) => key(n).textContent)).toEqual(["F13", "F14", "none", "Ctrl+Alt+P"]);
    expect(screen.getByRole("listitem").textContent).toBe("F13: taken by another app or the system — choose another");
  });

  it("with global keys off hides the direction buttons and the problems", async () => {
    await show({ enabled: false });
    expect(screen.queryByRole("button", { name: "Up" })).toBeNull();
    expect(screen.queryByRole("listitem")).toBeNull();
  });

  it("the box saves the switch and reads the status again", async () => {
    await show({ enabled: false });
    fireEvent.click(screen.getByRole("checkbox", { name: "Joystick keys everywhere" }));
    await settle();
    expect(saved().map((k) => k.enabled)).toEqual([true]);
    expect(fake.count("global_joystick_status")).toBe(2);
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });

  it("refuses Command+C with the menu text and saves Control+Alt+KeyP shown as Ctrl+Alt+P", async () => {
    await show();
    fireEvent.click(key("Up"));
    expect(key("Up").textContent).toBe("Set");
    await settle();
    expect(sent("joystick_capture")).toEqual([{ active: true }]);
    press("MetaLeft", { metaKey: true });
    press("KeyC", { metaKey: true });
    expect(screen.getByRole("alert").textContent).toBe("Super+C: Super without Ctrl or Alt belongs to the desktop");
    press("KeyA", { shiftKey: true });
    expect(screen.getByRole("alert").textContent).toBe("Shift+A: add Ctrl or Alt, or use F13–F20");
    expect(fake.count("save_settings")).toBe(0);
    press("KeyP", { ctrlKey: true, altKey: true });
    await settle();
    expect(saved().map((k) => k.up)).toEqual(["Control+Alt+KeyP"]);
    expect(key("Up").textContent).toBe("Ctrl+Alt+P");
    expect(sent("joystick_capture")).toEqual([{ active: true }, { active: false }]);
    // The answer of the capture's end is the status now shown: no problems.
    expect(screen.queryByRole("listitem")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["Escape cancels", "Escape", "F14", 0],
    ["Backspace clears", "Backspace", "none", 1],
  ])("%s", async (_what, code, shown, saves) => {
    await show();
    fireEvent.click(key("Down"));
    press(code);
    await settle();
    expect(key("Down").textContent).toBe(shown);
    expect(fake.count("save_settings")).toBe(saves);
    expect(sent("joystick_capture")).toEqual([{ active: true }, { active: false }]);
  });

  // The dialog's Escape ran before the capture's own handler and closed the whole dialog.
  it.each([
    ["Escape cancels the capture only", {}, "F14", []],
    ["Control+Escape is a shortcut like any other", { ctrlKey: true }, null, ["Control+Escape"]],
  ])("inside the settings dialog: %s", async (_what, mods, shown: string | null, downs) => {
    fake = new FakeBackend({
      save_settings: (a) => a.settings,
      global_joystick_status: () => ({ active: true, problems: [] }),
      joystick_capture: (a) => ({ active: a.active, problems: [] }),
    });
    useTransport(fake);
    useStore.setState({ settingsOpen: true });
    render(<DialogsHost />);
    await settle();
    fireEvent.click(key("Down"));
    await settle();
    expect(press("Escape", { key: "Escape", ...mods })).toBe(false);
    await settle();
    expect([s().settingsOpen, saved().map((k) => k.down)]).toEqual([true, downs]);
    if (shown !== null) expect(key("Down").textContent).toBe(shown);
    expect(sent("joystick_capture")).toEqual([{ active: true }, { active: false }]);
    // With the capture over, Escape is the dialog's again.
    press("Escape", { key: "Escape" });
    expect(s().settingsOpen).toBe(false);
  });

  it("clicking the capturing button again ends capturing; a key afterwards is the window's again", async () => {
    await show();
    fireEvent.click(key("Left"));
    fireEvent.click(key("Left"));
    await settle();
    expect(press("KeyP", { ctrlKey: true, altKey: true })).toBe(true);
    expect(fake.count("save_settings")).toBe(0);
    expect(sent("joystick_capture")).toEqual([{ active: true }, { active: false }]);
  });

  it("leaving the section while capturing turns capturing off", async () => {
    const view = await show();
    fireEvent.click(key("Right"));
    view.unmount();
    await settle();
    expect(sent("joystick_capture")).toEqual([{ active: true }, { active: false }]);
  });

  it("reset brings back F13 to F16 and revision 2, keeping the switch", async () => {
    await show({ up: "Alt+KeyU", keysRevision: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Defaults" }));
    await settle();
    expect(saved()).toEqual([{ enabled: true, up: "F13", down: "F14", left: "F15", right: "F16", keysRevision: 2 }]);
  });

  it("opens or closes the joystick window by its state", async () => {
    await show({}, { toggle_joystick_window: () => true });
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await settle();
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
    expect(s().joystickOpen).toBe(true);
  });
});
