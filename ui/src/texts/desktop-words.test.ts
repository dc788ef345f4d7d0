// The words of a Mac where this build runs on a Linux desktop: every text of both tables as it
// renders, the keys table's chords and the joystick shortcuts as the page writes them.
import { afterEach, expect, it } from "vitest";
import { i18n, renderMessage, setLanguage } from "../i18n";
import { shortcutSymbols } from "../model/shortcuts";
import { keyMap } from "../views/shell/keys";
import ru from "./ru.json";
import en from "./en.json";

// The page once said "Show in Finder", "on this Mac", "System Settings →" and "⌘S".
// The other platform's name as a word, in either case and with or without its "OS".
const FOREIGN = /Finder|(?<!\p{L})[Mm]ac(?:OS)?(?!\p{L})|System Settings|Системн\p{L}* настро|[⌘⌥⌃]/u;

const leaves = (node: unknown, prefix = ""): string[] =>
  typeof node === "string"
    ? [prefix]
    : Object.entries(node as object).flatMap(([k, v]) => leaves(v, prefix ? `${prefix}.${k}` : k));

afterEach(() => setLanguage("ru"));

it.each(["ru", "en"] as const)("no text in %s names a Mac thing", (language) => {
  setLanguage(language);
  const keys = leaves(language === "ru" ? ru : en).map((k) => k.replace(/_(one|few|many|other)$/, ""));
  const shown = [...new Set(keys)].map((k) => [k, i18n.t(k, { count: 5, shortcut: shortcutSymbols("Super+KeyK") })] as const);
  expect(shown.filter(([, text]) => FOREIGN.test(String(text)))).toEqual([]);
  const coded = renderMessage(JSON.stringify({ code: "hotkey.menu", params: { shortcut: shortcutSymbols("Meta+KeyC") } }));
  expect(coded).not.toMatch(FOREIGN);
});

it("writes the chords of the keys table and the global shortcuts with the keys' names", () => {
  const labels = keyMap.map((e) => e.label).filter((l) => FOREIGN.test(l));
  expect(labels).toEqual([]);
  expect(keyMap.find((e) => e.action === "saveSearch")?.label).toBe("Ctrl+S");
  expect(["Control+Alt+KeyP", "Cmd+KeyK", "Option+Shift+ArrowUp"].map(shortcutSymbols)).toEqual([
    "Ctrl+Alt+P",
    "Super+K",
    "Alt+Shift+↑",
  ]);
});
