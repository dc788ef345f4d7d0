// The main window's keys: one table of entries drives the window's key handler and the keys
// table of the settings and the help. Chords match by physical key code with exactly the
// modifiers they name, so the same keys work on every keyboard layout.
import { useEffect } from "react";
import { useStore } from "../../store";

// Whether a key press lands in a text input, a text area or an editable element, where the
// window's own keys give way to typing.
export const inTextField = (target: EventTarget | null): boolean =>
  target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || (target instanceof HTMLElement && target.isContentEditable);

export interface Chord {
  code: string;
  meta?: boolean;
  ctrl?: boolean;
  alt?: boolean;
  shift?: boolean;
  // Overrides the entry's own rule for a press in a field.
  inField?: boolean;
}

export type KeyGroup = "list" | "spot" | "joystick" | "panel" | "library" | "windows";

export type KeyAction =
  | "listUp"
  | "listDown"
  | "play"
  | "loop"
  | "revealCurrent"
  | "find"
  | "spot"
  | "syncPoint"
  | "modeStart"
  | "modeSync"
  | "modeEnd"
  | "joyUp"
  | "joyDown"
  | "joyLeft"
  | "joyRight"
  | "gainUp"
  | "gainDown"
  | "pitchUp"
  | "pitchDown"
  | "star"
  | "exportFolder"
  | "toggleLeft"
  | "toggleRight"
  | "openFile"
  | "saveSearch"
  | "voice"
  | "history"
  | "escape";

export interface KeyEntry {
  action: KeyAction;
  chords: Chord[];
  label: string;
  group: KeyGroup;
  inField: boolean;
  // Handled by another part of the page; the window's handler skips it.
  elsewhere?: boolean;
}

const key = (code: string): Chord => ({ code });
// Control, and Command where a keyboard has it; the labels name Control.
const command = (code: string, extra: Omit<Chord, "code" | "meta" | "ctrl"> = {}): Chord[] => [
  { code, meta: true, ...extra },
  { code, ctrl: true, ...extra },
];
const option = (code: string): Chord => ({ code, alt: true });

export const keyMap: readonly KeyEntry[] = [
  { action: "listUp", chords: [key("ArrowUp")], label: "↑", group: "list", inField: true },
  { action: "listDown", chords: [key("ArrowDown")], label: "↓", group: "list", inField: true },
  { action: "play", chords: [key("Space")], label: "Space", group: "list", inField: false },
  { action: "loop", chords: command("KeyL", { shift: true }), label: "Ctrl+Shift+L", group: "panel", inField: false },
  { action: "revealCurrent", chords: [key("KeyC")], label: "C", group: "list", inField: false },
  { action: "find", chords: [...command("KeyF"), { code: "Slash", inField: false }], label: "Ctrl+F · /", group: "list", inField: true, elsewhere: true },
  { action: "spot", chords: [key("KeyS"), key("Enter"), key("NumpadEnter")], label: "S · Enter", group: "spot", inField: false },
  { action: "syncPoint", chords: [key("KeyM")], label: "M", group: "spot", inField: false },
  { action: "modeStart", chords: [key("Digit1")], label: "1", group: "spot", inField: false },
  { action: "modeSync", chords: [key("Digit2")], label: "2", group: "spot", inField: false },
  { action: "modeEnd", chords: [key("Digit3")], label: "3", group: "spot", inField: false },
  { action: "joyUp", chords: [key("KeyP")], label: "P", group: "joystick", inField: false },
  { action: "joyDown", chords: [key("Semicolon")], label: ";", group: "joystick", inField: false },
  { action: "joyLeft", chords: [key("KeyL")], label: "L", group: "joystick", inField: false },
  { action: "joyRight", chords: [key("Quote")], label: "'", group: "joystick", inField: false },
  { action: "gainUp", chords: [option("ArrowUp")], label: "Alt+↑", group: "panel", inField: false },
  { action: "gainDown", chords: [option("ArrowDown")], label: "Alt+↓", group: "panel", inField: false },
  { action: "pitchUp", chords: [option("ArrowRight")], label: "Alt+→", group: "panel", inField: false },
  { action: "pitchDown", chords: [option("ArrowLeft")], label: "Alt+←", group: "panel", inField: false },
  { action: "star", chords: [key("KeyF")], label: "F", group: "library", inField: false },
  { action: "exportFolder", chords: [key("KeyE")], label: "E", group: "library", inField: false },
  { action: "toggleLeft", chords: [key("BracketLeft")], label: "[", group: "library", inField: false },
  { action: "toggleRight", chords: [key("BracketRight")], label: "]", group: "library", inField: false },
  { action: "openFile", chords: command("KeyO"), label: "Ctrl+O", group: "library", inField: true },
  { action: "saveSearch", chords: command("KeyS"), label: "Ctrl+S", group: "library", inField: true },
  {
    action: "voice",
    chords: [...command("KeyM", { shift: true }), { code: "KeyR", inField: false }],
    label: "R · Ctrl+Shift+M",
    group: "library",
    inField: true,
  },
  { action: "history", chords: command("KeyY"), label: "Ctrl+Y", group: "windows", inField: true },
  { action: "escape", chords: [key("Escape")], label: "Esc", group: "windows", inField: true, elsewhere: true },
];

// The keys table's groups, in the order it shows them.
export const KEY_GROUPS: readonly KeyGroup[] = ["list", "spot", "joystick", "panel", "library", "windows"];

export interface KeyPress {
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// Each of the four modifiers pressed exactly when the chord names it.
export const chordMatches = (chord: Chord, e: KeyPress): boolean =>
  chord.code === e.code &&
  !!chord.meta === e.metaKey &&
  !!chord.ctrl === e.ctrlKey &&
  !!chord.alt === e.altKey &&
  !!chord.shift === e.shiftKey;

// Whether one of the entry's chords usable in that situation matches the press.
export const entryMatches = (entry: KeyEntry, e: KeyPress, inField: boolean): boolean =>
  entry.chords.some((c) => chordMatches(c, e) && (!inField || (c.inField ?? entry.inField)));

export const entryOf = (action: KeyAction): KeyEntry => keyMap.find((k) => k.action === action)!;

// The entry the window's handler takes for a press, in a field or not; null leaves it alone.
export const entryFor = (e: KeyPress, inField: boolean): KeyEntry | null =>
  keyMap.find((entry) => !entry.elsewhere && entryMatches(entry, e, inField)) ?? null;

// A press counts as typing in a text field, and anywhere while the settings or the glossary is
// open: the keys their controls leave reach the window, where a letter must not spot or play.
export const pressInField = (e: KeyboardEvent): boolean => {
  const s = useStore.getState();
  return inTextField(e.target) || s.settingsOpen || s.glossaryOpen;
};

type State = ReturnType<typeof useStore.getState>;

const RUN: Record<Exclude<KeyAction, "find" | "escape" | "history">, (s: State) => void> = {
  listUp: (s) => s.moveSelection(-1),
  listDown: (s) => s.moveSelection(1),
  play: (s) => (s.playing ? s.stop() : s.play()),
  loop: (s) => s.setLoopPlayback(!s.settings.loopPlayback),
  revealCurrent: (s) => s.revealCurrent(),
  spot: (s) => void s.spotAndTell(),
  syncPoint: (s) => s.syncAtPlayhead(),
  modeStart: (s) => s.setSpotMode("start"),
  modeSync: (s) => s.setSpotMode("sync"),
  modeEnd: (s) => s.setSpotMode("end"),
  joyUp: (s) => void s.joystick("up"),
  joyDown: (s) => void s.joystick("down"),
  joyLeft: (s) => void s.joystick("left"),
  joyRight: (s) => void s.joystick("right"),
  gainUp: (s) => s.nudgeGain(1),
  gainDown: (s) => s.nudgeGain(-1),
  pitchUp: (s) => s.nudgePitch(1),
  pitchDown: (s) => s.nudgePitch(-1),
  star: (s) => {
    if (s.selectedId !== null) void s.toggleStar();
  },
  exportFolder: (s) => void s.exportSelected(),
  toggleLeft: (s) => s.togglePanel("left"),
  toggleRight: (s) => s.togglePanel("right"),
  openFile: (s) => void s.chooseExternal(),
  saveSearch: (s) => s.requestSaveSearch(),
  voice: (s) => s.toggleSpeech(),
};

// The main window's key handler, on every key press that no control took. The settings and
// glossary dialogs let the keys their controls leave pass here; a press there counts as typing.
export function onWindowKey(e: KeyboardEvent): void {
  if (e.defaultPrevented) return;
  const s = useStore.getState();
  const entry = entryFor(e, pressInField(e));
  if (!entry) return;
  const helpOpen = s.helpAnchor !== null;
  if (entry.action === "history") {
    if (helpOpen) return;
    e.preventDefault();
    s.openHistory(!s.historyOpen);
    return;
  }
  if (helpOpen || s.historyOpen) return;
  e.preventDefault();
  RUN[entry.action as keyof typeof RUN](s);
}

// Installs the window's key handler for as long as the main page is shown.
export function useWindowKeys(): void {
  useEffect(() => {
    window.addEventListener("keydown", onWindowKey);
    return () => window.removeEventListener("keydown", onWindowKey);
  }, []);
}
