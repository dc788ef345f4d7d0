import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../../transport/api";
import { setLanguage } from "../../i18n";
import { type Answers, FakeBackend } from "../../sim/testing";
import { defaultSettings, resetStore, useStore } from "../../store";
import type { Settings } from "../../types";
import { PRESET_CHECK_MS, PresetInstaller, PresetNameField, SnapListField } from "./fields";
import en from "../../texts/en.json";
import { GLOSSARY_DEBOUNCE_MS, GlossaryDialog } from "./GlossaryDialog";
import { HistoryDialog } from "./HistoryDialog";
import { closingLayers } from "./layers";
import { Modal } from "../shell/Modal";
import { placeList, Select, TYPE_AHEAD_MS } from "./Select";

let fake: FakeBackend;
const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; ++i) await act(() => Promise.resolve());
};
const coded = (code: string, params: Record<string, unknown> = {}) => JSON.stringify({ code, params });
const sent = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);
const use = (answers: Answers) => {
  fake = new FakeBackend({ save_settings: (a) => a.settings, ...answers });
  useTransport(fake);
};

beforeEach(() => {
  resetStore();
  setLanguage("en");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  useTransport(null);
});

describe("the select field", () => {
  const options = [
    { value: "a", label: "Alpha" },
    { value: "b", label: "Beta" },
    { value: "c", label: "Bravo", disabled: true },
    { value: "d", label: "Bongo" },
    { value: "e", label: "Echo" },
  ];
  function shown(value = "a") {
    const change = vi.fn();
    const outside = vi.fn();
    window.addEventListener("keydown", outside);
    render(<Select value={value} options={options} onChange={change} label="Pick" />);
    const button = screen.getByRole("combobox", { name: "Pick" });
    const highlighted = () => document.querySelector(".select-option.highlight")?.textContent;
    const key = (k: string) => fireEvent.keyDown(button, { key: k });
    return { change, outside, button, highlighted, key, done: () => window.removeEventListener("keydown", outside) };
  }

  it("moves over the enabled options with the keys, picks with Enter, and keeps every key it takes", () => {
    const f = shown();
    f.key("ArrowDown");
    expect(screen.getByRole("listbox")).toBeTruthy();
    expect(f.highlighted()).toBe("Alpha");
    const walk: Array<[string, string]> = [
      ["ArrowDown", "Beta"],
      ["ArrowDown", "Bongo"],
      ["ArrowUp", "Beta"],
      ["End", "Echo"],
      ["ArrowDown", "Echo"],
      ["Home", "Alpha"],
      ["PageDown", "Echo"],
      ["PageUp", "Alpha"],
    ];
    for (const [k, want] of walk) {
      f.key(k);
      expect([k, f.highlighted()]).toEqual([k, want]);
    }
    f.key("ArrowDown");
    f.key("Enter");
    expect(f.change).toHaveBeenCalledWith("b");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(f.outside).not.toHaveBeenCalled();
    f.done();
  });

  it("Escape and Tab close without a change; Space picks", () => {
    const f = shown("b");
    for (const k of ["Escape", "Tab"]) {
      f.key(" ");
      expect(screen.getByRole("listbox")).toBeTruthy();
      f.key(k);
      expect(screen.queryByRole("listbox")).toBeNull();
    }
    f.key(" ");
    f.key("ArrowDown");
    f.key(" ");
    expect(f.change.mock.calls).toEqual([["d"]]);
    f.done();
  });

  it("typed letters jump, a repeated letter cycles past a disabled option, a pause starts afresh", () => {
    vi.useFakeTimers();
    const f = shown();
    f.key("ArrowDown");
    const typed: Array<[string, string]> = [
      ["b", "Beta"],
      ["b", "Bongo"],
      ["b", "Beta"],
      ["o", "Beta"],
    ];
    for (const [k, want] of typed) {
      f.key(k);
      expect([k, f.highlighted()]).toEqual([k, want]);
    }
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 1);
    f.key("b");
    f.key("o");
    expect(f.highlighted()).toBe("Bongo");
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 1);
    f.key("e");
    expect(f.highlighted()).toBe("Echo");
    expect(f.outside).not.toHaveBeenCalled();
    f.done();
  });

  it.each([
    [{ top: 100, bottom: 124 }, 600, { above: false, top: 126, maxHeight: 466 }],
    [{ top: 500, bottom: 524 }, 600, { above: true, bottom: 102, maxHeight: 490 }],
    [{ top: 288, bottom: 312 }, 600, { above: false, top: 314, maxHeight: 278 }],
  ])("a field at %j in a window %d high opens %j", (field, height, want) => {
    expect(placeList(field, height)).toEqual(want);
  });
});

describe("the snap list field", () => {
  it("saves a list of signed values, marks a letter and saves nothing, and drops an edit on Escape", () => {
    const save = vi.fn();
    render(<SnapListField values={[-6, -3]} min={-60} max={12} label="Gain steps" onSave={save} />);
    const box = screen.getByRole("textbox", { name: "Gain steps" }) as HTMLInputElement;
    expect(box.value).toBe("−6, −3");
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: "−6; -3, 0" } });
    fireEvent.blur(box);
    expect(save.mock.calls).toEqual([[[-6, -3, 0]]]);
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: "−6, a" } });
    expect(box.getAttribute("aria-invalid")).toBe("true");
    fireEvent.keyDown(box, { key: "Enter" });
    fireEvent.blur(box);
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: "1, 2" } });
    fireEvent.keyDown(box, { key: "Escape" });
    fireEvent.blur(box);
    expect(save).toHaveBeenCalledTimes(1);
    expect(box.value).toBe("−6, −3");
  });
});

describe("Escape inside a dialog", () => {
  it("drops a field's edit first and closes the dialog only when nothing is open", () => {
    const save = vi.fn();
    const close = vi.fn();
    render(
      <Modal onClose={closingLayers(close)}>
        <SnapListField values={[1]} min={-24} max={24} label="Pitch steps" onSave={save} />
      </Modal>,
    );
    const box = screen.getByRole("textbox", { name: "Pitch steps" }) as HTMLInputElement;
    box.focus();
    fireEvent.change(box, { target: { value: "2, 3" } });
    fireEvent.keyDown(window, { key: "Escape" });
    expect([close.mock.calls.length, save.mock.calls.length, box.value]).toEqual([0, 0, "1"]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(close).toHaveBeenCalledTimes(1);
  });
});

describe("a preset name", () => {
  it("is checked once, 250 ms after the last keystroke, and saved trimmed on leaving", async () => {
    vi.useFakeTimers();
    use({ check_fade_preset: () => ({ status: "case", actual: "KS Lin Inn" }) });
    render(<PresetNameField which="fadeInPreset" label="Fade-in preset" />);
    const box = screen.getByRole("textbox", { name: "Fade-in preset" });
    for (const text of ["K", "KS", "KS l"]) {
      fireEvent.change(box, { target: { value: text } });
      act(() => vi.advanceTimersByTime(PRESET_CHECK_MS - 1));
    }
    await settle();
    expect(sent("check_fade_preset")).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    await settle();
    expect(sent("check_fade_preset")).toEqual([{ window: "fadeIn", name: "KS l" }]);
    expect(screen.getByRole("status").textContent).toBe("Pro Tools spells the name differently: “KS Lin Inn”");
    fireEvent.change(box, { target: { value: "  Mine  " } });
    fireEvent.blur(box);
    await settle();
    expect(sent("save_settings").map((a) => (a.settings as Settings).fades.fadeInPreset)).toEqual(["Mine"]);
  });

  it("saves an empty name as null, and nothing when unchanged", async () => {
    use({});
    useStore.setState({ settings: { ...defaultSettings(), fades: { ...defaultSettings().fades, fadeOutPreset: "KS Lin Out" } } });
    render(<PresetNameField which="fadeOutPreset" label="Fade-out preset" />);
    const box = screen.getByRole("textbox", { name: "Fade-out preset" });
    fireEvent.change(box, { target: { value: " KS Lin Out " } });
    fireEvent.keyDown(box, { key: "Enter" });
    fireEvent.change(box, { target: { value: "   " } });
    fireEvent.blur(box);
    await settle();
    expect(sent("save_settings").map((a) => (a.settings as Settings).fades.fadeOutPreset)).toEqual([null]);
  });
});

describe("the glossary dialog", () => {
  const page = (entries: unknown[]) => ({ pairs: 2, terms: 5, entries, total: entries.length });
  const builtin = { ru: ["дверь", "двери"], en: ["door", "doors"], origin: "builtin" };
  const hidden = { ru: ["шаг"], en: ["step"], origin: "hidden" };

  async function opened(answers: Answers) {
    vi.useFakeTimers();
    use({ glossary_find: () => page([builtin, hidden]), search: () => ({ rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] }), ...answers });
    render(<GlossaryDialog />);
    act(() => vi.advanceTimersByTime(GLOSSARY_DEBOUNCE_MS));
    vi.useRealTimers();
    await settle();
  }

  it("hides a built-in pair with an empty English side and restores one by its headword", async () => {
    await opened({});
    expect(sent("glossary_find")).toEqual([{ query: "", limit: 200 }]);
    expect(screen.getByText("Pairs: 2, words: 5")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Hide" }));
    await settle();
    expect(sent("glossary_set")).toEqual([{ ru: "дверь, двери", en: "", previous: null }]);
    fireEvent.click(screen.getByRole("button", { name: "Restore" }));
    await settle();
    expect(sent("glossary_remove")).toEqual([{ key: "шаг" }]);
    // Each change lists the pairs again and searches again.
    expect([fake.count("glossary_find"), fake.count("search")]).toEqual([3, 2]);
    expect(screen.getAllByRole("button", { name: "Edit" })).toHaveLength(1);
  });

  it("an import with seven problems shows the counts as a warning and five problems", async () => {
    const problems = Array.from({ length: 7 }, (_, i) => ({ line: i + 2, reason: coded("glossary.noRussian") }));
    await opened({ glossary_import: () => ({ added: 4, replaced: 1, problems }) });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await settle();
    const shown = s().notifications.map((n) => [n.severity, n.text]);
    expect(shown).toHaveLength(6);
    expect(shown[0]).toEqual(["warn", "Pairs imported: 4, replaced: 1"]);
    expect(shown.slice(1).map(([, text]) => text)).toEqual([2, 3, 4, 5, 6].map((l) => `Line ${l} was not imported: No Russian word`));
  });

  // A refused pair was told only in the main window's message line, dimmed behind the dialog.
  it("a refused pair is told in the editor, which stays open with the words", async () => {
    await opened({
      glossary_set: () => {
        throw coded("glossary.notRussian", { word: "door" });
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Add a pair" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Russian words" }), { target: { value: "door" } });
    fireEvent.change(screen.getByRole("textbox", { name: "English words" }), { target: { value: "door" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    const editor = screen.getByRole("textbox", { name: "Russian words" }).closest("form") as HTMLElement;
    expect(editor.querySelector('[role="alert"]')?.textContent).toBe("“door” is not a Russian word");
    expect((screen.getByRole("textbox", { name: "Russian words" }) as HTMLInputElement).value).toBe("door");
  });

  it("Escape closes the editor first, then the dialog", async () => {
    await opened({});
    useStore.setState({ glossaryOpen: true });
    fireEvent.click(screen.getByRole("button", { name: "Add a pair" }));
    expect(screen.getByRole("textbox", { name: "Russian words" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: "Russian words" })).toBeNull();
    expect(s().glossaryOpen).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(s().glossaryOpen).toBe(false);
  });
});

describe("the preset installer", () => {
  it("tells in the settings what became of the install, a missing Documents folder above all", async () => {
    let missing = true;
    use({
      install_fade_presets: () => {
        if (missing) throw coded("app.noDocuments");
        return { folder: "/home/u/Documents/Pro Tools/Fade Presets", items: [{ name: "KS Lin In", outcome: "installed" }] };
      },
    });
    render(<PresetInstaller />);
    fireEvent.click(screen.getByRole("button", { name: "Install the presets" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(en.backend.app.noDocuments);
    missing = false;
    fireEvent.click(screen.getByRole("button", { name: "Install the presets" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("KS Lin In");
  });
});

describe("the history dialog", () => {
  it("asks each tab at once with an empty query and shows only the newest answer of the tab", async () => {
    const listens = { kind: "listens", entries: [{ id: 1, at: Date.now(), sound: { name: "RAIN_01", relPath: "Rain/RAIN_01.wav" }, file: null }] };
    use({ list_history: (a) => (a.kind === "listens" ? listens : Promise.reject("cancelled")) });
    render(<HistoryDialog />);
    await settle();
    expect(sent("list_history")).toMatchObject([{ kind: "listens", query: "" }]);
    const row = screen.getByRole("button", { name: /RAIN_01/ }) as HTMLButtonElement;
    expect([row.disabled, row.textContent?.includes("the sound is gone")]).toEqual([true, true]);
    fireEvent.click(screen.getByRole("tab", { name: "Searches" }));
    await settle();
    expect(screen.queryByRole("button", { name: /RAIN_01/ })).toBeNull();
    expect(s().notifications).toEqual([]);
  });
});
