import { describe, expect, it } from "vitest";
import { capturedKey, shortcutSymbols, type KeyPress } from "./shortcuts";

it.each([
  ["F13", "F13"],
  ["Control+Alt+KeyP", "Ctrl+Alt+P"],
  ["ctrl+option+shift+cmd+Digit4", "Ctrl+Alt+Shift+Super+4"],
  ["CommandOrControl+ArrowUp", "Ctrl+↑"],
  ["Super+down+Left+arrowright", "Super+↓+←+→"],
  ["Alt+Semicolon", "Alt+SEMICOLON"],
])("%s shows as %s", (shortcut, want) => {
  expect(shortcutSymbols(shortcut)).toBe(want);
});

describe("a key press while capturing", () => {
  const press = (code: string, mods: Partial<KeyPress> = {}): KeyPress => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  it.each([
    ["a modifier alone", press("ControlLeft", { ctrlKey: true }), { kind: "wait" }],
    ["Escape", press("Escape"), { kind: "cancel" }],
    ["Backspace", press("Backspace"), { kind: "clear" }],
    ["Delete", press("Delete"), { kind: "clear" }],
    ["Shift with Escape", press("Escape", { shiftKey: true }), { kind: "refuse", shortcut: "Shift+Escape", reason: "needsModifier" }],
    ["F14", press("F14"), { kind: "accept", shortcut: "F14" }],
    ["Shift with F20", press("F20", { shiftKey: true }), { kind: "accept", shortcut: "Shift+F20" }],
    ["F12", press("F12"), { kind: "refuse", shortcut: "F12", reason: "needsModifier" }],
    ["Control, Alt and P", press("KeyP", { ctrlKey: true, altKey: true }), { kind: "accept", shortcut: "Control+Alt+KeyP" }],
    ["all four modifiers", press("KeyK", { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), { kind: "accept", shortcut: "Control+Alt+Shift+Super+KeyK" }],
    ["Command and C", press("KeyC", { metaKey: true }), { kind: "refuse", shortcut: "Super+KeyC", reason: "menu" }],
    ["Shift and A", press("KeyA", { shiftKey: true }), { kind: "refuse", shortcut: "Shift+KeyA", reason: "needsModifier" }],
  ])("%s", (_what, e, want) => {
    expect(capturedKey(e)).toEqual(want);
  });
});
