// The main window's keys: chords by code with exact modifiers, the rules for a press in a field,
// with the help, the history or the settings open, what each entry does, and the keys table.
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetStore, useStore } from "../../store";
import { chordMatches, entryFor, KEY_GROUPS, keyMap, onWindowKey, type Chord, type KeyAction, type KeyPress } from "./keys";
import { useTransport } from "../../transport/api";
import { FakeBackend } from "../../sim/testing";
import { DialogsHost } from "../dialogs/DialogsHost";
import { KeysTable } from "./KeysTable";

type Mods = Partial<Omit<KeyPress, "code">>;
const MODIFIERS = ["metaKey", "ctrlKey", "altKey", "shiftKey"] as const;
const CHORD_FLAG = { metaKey: "meta", ctrlKey: "ctrl", altKey: "alt", shiftKey: "shift" } as const;
const pressOf = (c: Chord): Mods => ({ metaKey: !!c.meta, ctrlKey: !!c.ctrl, altKey: !!c.alt, shiftKey: !!c.shift });

// The store's actions that the keys reach, replaced by spies.
const ACTIONS = [
  "moveSelection",
  "play",
  "stop",
  "setLoopPlayback",
  "revealCurrent",
  "spotAndTell",
  "syncAtPlayhead",
  "setSpotMode",
  "joystick",
  "nudgeGain",
  "nudgePitch",
  "toggleStar",
  "exportSelected",
  "togglePanel",
  "chooseExternal",
  "requestSaveSearch",
  "toggleSpeech",
] as const;
type Spied = Record<(typeof ACTIONS)[number], ReturnType<typeof vi.fn>>;
let spy: Spied;

let field: HTMLInputElement;
beforeEach(() => {
  resetStore();
  spy = Object.fromEntries(ACTIONS.map((a) => [a, vi.fn(() => Promise.resolve())])) as unknown as Spied;
  useStore.setState({ ...(spy as unknown as object), selectedId: 7 });
  field = document.createElement("input");
  document.body.appendChild(field);
  window.addEventListener("keydown", onWindowKey);
});
afterEach(() => {
  window.removeEventListener("keydown", onWindowKey);
  field.remove();
  cleanup();
});

// Fires a press at the target; answers whether the handler took it (prevented its default).
const press = (code: string, mods: Mods = {}, target: Element = document.body) => !fireEvent.keyDown(target, { code, ...mods });
const calls = () => Object.entries(spy).filter(([, f]) => f.mock.calls.length > 0).map(([name, f]) => [name, ...f.mock.calls[0]]);

describe("window keys", () => {
  it("the up arrow moves the results while the search field has the focus", () => {
    expect(press("ArrowUp", {}, field)).toBe(true);
    expect(calls()).toEqual([["moveSelection", -1]]);
  });

  it("S in a field types and does not spot; S with shift does nothing", () => {
    expect(press("KeyS", {}, field)).toBe(false);
    expect(press("KeyS", { shiftKey: true })).toBe(false);
    expect(calls()).toEqual([]);
    expect(press("KeyS")).toBe(true);
    expect(calls()).toEqual([["spotAndTell"]]);
  });

  it("R starts voice input outside a field, Command-Shift-M inside one, R inside types", () => {
    expect(press("KeyR", {}, field)).toBe(false);
    expect(spy.toggleSpeech).not.toHaveBeenCalled();
    press("KeyR");
    press("KeyM", { metaKey: true, shiftKey: true }, field);
    press("KeyM", { ctrlKey: true, shiftKey: true }, field);
    expect(spy.toggleSpeech).toHaveBeenCalledTimes(3);
  });

  it("with the history open Space does nothing and Command-Y closes it", () => {
    useStore.setState({ historyOpen: true });
    expect(press("Space")).toBe(false);
    expect(press("KeyY", { metaKey: true })).toBe(true);
    expect(useStore.getState().historyOpen).toBe(false);
    expect(press("KeyY", { ctrlKey: true }, field)).toBe(true);
    expect(useStore.getState().historyOpen).toBe(true);
    expect(calls()).toEqual([]);
  });

  it("with the help open no window key works, the history key included", () => {
    useStore.setState({ helpAnchor: "start" });
    for (const [code, mods] of [["ArrowDown", {}], ["Space", {}], ["KeyY", { metaKey: true }]] as const) expect(press(code, mods)).toBe(false);
    expect(useStore.getState().historyOpen).toBe(false);
    expect(calls()).toEqual([]);
  });

  it.each(["settingsOpen", "glossaryOpen"] as const)("with %s the arrows move the results and a letter does nothing", (open) => {
    useStore.setState({ [open]: true });
    press("ArrowDown");
    press("ArrowUp");
    expect(press("KeyS")).toBe(false);
    expect(press("Space")).toBe(false);
    expect(spy.moveSelection.mock.calls).toEqual([[1], [-1]]);
    expect(calls()).toEqual([["moveSelection", 1]]);
  });

  it("leaves a press some control already took", () => {
    const taken = new KeyboardEvent("keydown", { code: "ArrowDown", bubbles: true, cancelable: true });
    taken.preventDefault();
    document.body.dispatchEvent(taken);
    expect(calls()).toEqual([]);
  });

  it("plays, or stops while playing", () => {
    press("Space");
    useStore.setState({ playing: true });
    press("Space");
    expect([spy.play.mock.calls.length, spy.stop.mock.calls.length]).toEqual([1, 1]);
  });

  // Each entry the handler takes, pressed by its first chord outside a field: the action it runs.
  it.each<[KeyAction, string, unknown[]]>([
    ["listUp", "moveSelection", [-1]],
    ["listDown", "moveSelection", [1]],
    ["loop", "setLoopPlayback", [true]],
    ["revealCurrent", "revealCurrent", []],
    ["spot", "spotAndTell", []],
    ["syncPoint", "syncAtPlayhead", []],
    ["modeStart", "setSpotMode", ["start"]],
    ["modeSync", "setSpotMode", ["sync"]],
    ["modeEnd", "setSpotMode", ["end"]],
    ["joyUp", "joystick", ["up"]],
    ["joyDown", "joystick", ["down"]],
    ["joyLeft", "joystick", ["left"]],
    ["joyRight", "joystick", ["right"]],
    ["gainUp", "nudgeGain", [1]],
    ["gainDown", "nudgeGain", [-1]],
    ["pitchUp", "nudgePitch", [1]],
    ["pitchDown", "nudgePitch", [-1]],
    ["star", "toggleStar", []],
    ["exportFolder", "exportSelected", []],
    ["toggleLeft", "togglePanel", ["left"]],
    ["toggleRight", "togglePanel", ["right"]],
    ["openFile", "chooseExternal", []],
    ["saveSearch", "requestSaveSearch", []],
    ["voice", "toggleSpeech", []],
  ])("%s runs %s", (action, name, args) => {
    const chord = keyMap.find((k) => k.action === action)!.chords[0];
    expect(press(chord.code, pressOf(chord))).toBe(true);
    expect(calls()).toEqual([[name, ...args]]);
  });
});

describe("window keys from inside the dialogs", () => {
  beforeEach(() => useTransport(new FakeBackend({ save_settings: (a) => a.settings })));
  afterEach(() => useTransport(null));

  it("with the settings open the arrows move the results, a letter does nothing, a list keeps its keys", async () => {
    useStore.setState({ settingsOpen: true });
    render(<DialogsHost />);
    const dialog = screen.getByRole("dialog");
    const close = dialog.querySelector("button")!;
    expect(press("ArrowDown", {}, close)).toBe(true);
    expect(press("KeyS", {}, close)).toBe(false);
    const list = dialog.querySelector<HTMLElement>('[role="combobox"]')!;
    fireEvent.keyDown(list, { key: "ArrowDown", code: "ArrowDown" });
    expect(calls()).toEqual([["moveSelection", 1]]);
    expect(spy.moveSelection).toHaveBeenCalledTimes(1);
  });

  it("the history dialog keeps the keys pressed inside it but its own, which closes it from its search field", () => {
    useStore.setState({ historyOpen: true });
    render(<DialogsHost />);
    const inside = screen.getByRole("dialog").querySelector("button")!;
    expect(press("ArrowDown", {}, inside)).toBe(false);
    expect(press("Space", {}, inside)).toBe(false);
    expect(calls()).toEqual([]);
    expect(document.activeElement?.tagName).toBe("INPUT");
    expect(press("KeyY", { metaKey: true }, document.activeElement!)).toBe(true);
    expect(useStore.getState().historyOpen).toBe(false);
  });
});

describe("the keys map", () => {
  it("holds 28 entries, each action once, in groups the table knows", () => {
    expect(keyMap).toHaveLength(28);
    expect(new Set(keyMap.map((k) => k.action)).size).toBe(28);
    expect(keyMap.filter((k) => !KEY_GROUPS.includes(k.group))).toEqual([]);
  });

  it.each(keyMap.flatMap((entry) => entry.chords.map((chord) => [entry.action, chord] as const)))(
    "%s %o: matches exactly, never with one more modifier",
    (action, chord) => {
      const exact = { code: chord.code, ...pressOf(chord) } as KeyPress;
      expect(chordMatches(chord, exact)).toBe(true);
      const entry = keyMap.find((k) => k.action === action)!;
      if (!entry.elsewhere) expect(entryFor(exact, false)?.action).toBe(action);
      for (const m of MODIFIERS) {
        if (chord[CHORD_FLAG[m]]) continue;
        const extra = { ...exact, [m]: true };
        expect(chordMatches(chord, extra)).toBe(false);
        // One more modifier is either nothing or another entry's own exact chord.
        const other = entryFor(extra, false);
        if (other) expect(other.action).not.toBe(action);
      }
      expect(chordMatches(chord, { ...exact, code: `${chord.code}X` })).toBe(false);
    },
  );
});

describe("keys table", () => {
  it("shows the groups in order, each with its entries in map order", () => {
    render(<KeysTable />);
    const groups = [...document.querySelectorAll<HTMLElement>("tbody[data-group]")];
    expect(groups.map((g) => g.dataset.group)).toEqual([...KEY_GROUPS]);
    const shown = groups.flatMap((g) => [...g.querySelectorAll<HTMLElement>("tr[data-action]")].map((r) => r.dataset.action));
    expect(shown).toEqual(KEY_GROUPS.flatMap((g) => keyMap.filter((k) => k.group === g).map((k) => k.action)));
    expect(screen.getByText("Ctrl+Shift+L").closest("tbody")?.dataset.group).toBe("panel");
    expect(screen.getAllByRole("columnheader").slice(0, 2).map((h) => h.textContent)).toEqual(["Клавиши", "Действие"]);
  });
});
