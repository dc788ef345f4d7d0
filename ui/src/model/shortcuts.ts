// Global joystick shortcuts: how a shortcut string shows in key symbols, and what a key press
// means while one is being captured for a direction.

// The modifiers by the names a PC keyboard prints on them; arrows as arrows.
const NAMES: Record<string, string> = {
  control: "Ctrl",
  ctrl: "Ctrl",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
  super: "Super",
  command: "Super",
  cmd: "Super",
  meta: "Super",
  commandorcontrol: "Ctrl",
  cmdorctrl: "Ctrl",
  arrowup: "↑",
  up: "↑",
  arrowdown: "↓",
  down: "↓",
  arrowleft: "←",
  left: "←",
  arrowright: "→",
  right: "→",
};

// "Control+Alt+KeyP" → "Ctrl+Alt+P", "F13" → "F13".
export function shortcutSymbols(shortcut: string): string {
  return shortcut
    .split("+")
    .map((part) => {
      const lower = part.toLowerCase();
      if (lower in NAMES) return NAMES[lower];
      const letter = /^key([a-z])$/.exec(lower);
      if (letter) return letter[1].toUpperCase();
      const digit = /^digit([0-9])$/.exec(lower);
      if (digit) return digit[1];
      return part.toUpperCase();
    })
    .join("+");
}

// The modifiers in the order a shortcut string names them.
const MODIFIERS = [
  ["Control", "ctrlKey"],
  ["Alt", "altKey"],
  ["Shift", "shiftKey"],
  ["Super", "metaKey"],
] as const;

const MODIFIER_CODES = /^(Control|Alt|Shift|Meta|OS|Super|Hyper)(Left|Right)?$/;

export interface KeyPress {
  code: string;
  key?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type Captured =
  | { kind: "wait" } // a modifier alone: the key is still to come
  | { kind: "cancel" }
  | { kind: "clear" }
  | { kind: "accept"; shortcut: string }
  | { kind: "refuse"; shortcut: string; reason: "menu" | "needsModifier" };

// What a key press does while a direction's shortcut is being captured. Function keys from F13
// up and anything with Control or Alt are free everywhere; Command alone belongs to menus.
export function capturedKey(e: KeyPress): Captured {
  if (MODIFIER_CODES.test(e.code) || (e.key !== undefined && /^(Control|Alt|Shift|Meta|OS|AltGraph)$/.test(e.key))) return { kind: "wait" };
  const held = MODIFIERS.filter(([, flag]) => e[flag]).map(([name]) => name);
  if (held.length === 0 && e.code === "Escape") return { kind: "cancel" };
  if (held.length === 0 && (e.code === "Backspace" || e.code === "Delete")) return { kind: "clear" };
  const shortcut = [...held, e.code].join("+");
  const control = held.includes("Control") || held.includes("Alt");
  if (/^F(1[3-9]|20)$/.test(e.code) || control) return { kind: "accept", shortcut };
  return { kind: "refuse", shortcut, reason: held.includes("Super") ? "menu" : "needsModifier" };
}
