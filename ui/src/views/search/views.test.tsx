import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../../transport/api";
import { setLanguage } from "../../i18n";
import { FakeBackend } from "../../sim/testing";
import { defaultSettings, resetStore, useStore } from "../../store";
import type { DawState, Json } from "../../types";
import { closeMenu, ContextMenuHost } from "../shell/ContextMenu";
import { Layout } from "../shell/Layout";
import { OVERLAY_BAR_PX, ResultsTable, ROW_HEIGHT } from "./ResultsTable";
import { SearchBar } from "./SearchBar";

const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 5; ++i) await Promise.resolve();
};
let fake: FakeBackend;
const originalSelect = useStore.getState().select;

// jsdom lays nothing out: the scroller reports a window's size so the list renders rows.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("table-body") ? 600 : 0;
  });
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("table-body") ? 1000 : 0;
  });
  resetStore();
  useStore.setState({ select: originalSelect });
  setLanguage("en");
  fake = new FakeBackend({ search: () => ({ rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] }) });
  useTransport(fake);
});
afterEach(() => {
  act(() => closeMenu());
  cleanup();
  useTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const row = (id: number, extra: Record<string, Json> = {}): Json => ({
  id,
  name: `DOOR_${id}`,
  relPath: `Doors/DOOR_${id}.wav`,
  libraryId: 1,
  libraryName: "Foley",
  props: { duration: 96000, sampleRate: 48000, bitDepth: 24, channels: 1, format: "wav" },
  metadata: { description: "door" },
  starred: false,
  ...extra,
});

describe("results table", () => {
  it.each([
    ["connected", null, "Pro Tools is linked and a session is open"],
    ["sessionClosed", null, "Pro Tools is linked — open a session"],
    ["error", "port closed", "The link to Pro Tools failed: port closed"],
    [
      "error",
      '{"code":"daw.command","params":{"command":"GetTrackList","message":"busy"}}',
      "The link to Pro Tools failed: Pro Tools refused (GetTrackList): busy",
    ],
    ["disconnected", null, "Start Pro Tools — Kestrun links up by itself"],
  ])("without libraries shows the welcome block, workstation %s", (link, error, text) => {
    useStore.setState({ daw: { link, error } as unknown as DawState });
    render(<ResultsTable />);
    expect(screen.getByText("Welcome to Kestrun")).toBeTruthy();
    const steps = [...document.querySelectorAll(".welcome li")].map((li) => li.textContent?.replace(/\s+/g, " ").trim());
    expect(steps).toContain(text);
  });

  it("with libraries but no rows says nothing was found; a loading page says so", () => {
    useStore.setState({ libraries: [{ id: 1 }] });
    render(<ResultsTable />);
    expect(screen.getByText("Nothing found — change the query or the filters")).toBeTruthy();
    act(() => useStore.setState({ rows: [row(1)], loadingMore: true }));
    expect(screen.getByText("Loading more…")).toBeTruthy();
  });

  // "Nothing found" flashed while a new library's first scan ran, before its sounds were listed.
  it("while a library's first scan runs and until its sounds are listed, says it is scanning; a rescan finding nothing does not", async () => {
    const old = { id: 1, rootPath: "/d/Old", fileCount: 4 };
    let answer: (v: Json) => void = () => {};
    let libraries: Json[] = [old];
    let held = false;
    const none = { rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] };
    const events = new FakeBackend({
      get_backend_info: () => ({ ipcVersion: 21, startupNotices: [] }),
      get_settings: () => defaultSettings(),
      list_libraries: () => libraries,
      search: () => (held ? new Promise((r) => (answer = r)) : none),
    });
    useTransport(events);
    await act(() => s().init());
    render(<ResultsTable />);
    const empty = () => document.querySelector(".table-empty")?.textContent;
    const NOTHING = "Nothing found — change the query or the filters";
    const SCANNING = "Scanning the library — its sounds are listed when the scan ends";
    expect(empty()).toBe(NOTHING);
    const progress = (rootPath: string, phase: string) =>
      act(() => events.emit("index://progress", { libraryId: null, rootPath, phase, count: 1, totalEstimate: 2, current: null }));
    progress("/d/New", "walk");
    expect(empty()).toBe(SCANNING);
    progress("/d/New", "done");
    expect(empty()).toBe(SCANNING);
    libraries = [old, { id: 2, rootPath: "/d/New", fileCount: 2 }];
    held = true;
    act(() => events.emit("index://done", { libraryId: 2, rootPath: "/d/New", name: "New", error: null }));
    await act(settle);
    expect(s().libraries).toHaveLength(2);
    expect(empty()).toBe(SCANNING);
    await act(async () => answer({ rows: [row(5)], total: 1, totalCapped: false, tookMs: 0, expandedTerms: [] }));
    await act(settle);
    expect(screen.getAllByRole("row")).toHaveLength(2);
    act(() => useStore.setState({ rows: [] }));
    progress("/d/Old", "headers");
    expect(empty()).toBe(NOTHING);
  });

  it("marks rows selected, heard and broken, with the path and error as the tip", () => {
    useStore.setState({
      libraries: [{ id: 1 }],
      rows: [row(1), row(2, { error: "unreadable header" }), row(3)],
      selectedId: 3,
      heard: new Set([1]),
    });
    render(<ResultsTable />);
    const rows = screen.getAllByRole("row").slice(1);
    expect(rows.map((r) => r.className.replace("tr", "").trim())).toEqual(["heard", "broken", "selected"]);
    expect(rows[1].getAttribute("data-tip")).toBe("Doors/DOOR_2.wav\nunreadable header");
    expect(rows[0].getAttribute("data-tip")).toBe("Doors/DOOR_1.wav");
    expect(rows[0].textContent).toContain("0:02.0");
    expect(rows[0].textContent).toContain("48k");
    expect(rows[0].textContent).toContain("mono");
  });

  it("rendered rows follow a language switch", () => {
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1)] });
    render(<ResultsTable />);
    const first = () => screen.getAllByRole("row")[1];
    expect(first().textContent).toContain("mono");
    act(() => setLanguage("ru"));
    expect(first().textContent).toContain("моно");
    expect(screen.getByRole("button", { name: "Поставить звёздочку" })).toBeTruthy();
  });

  it("a click selects with audition; the header cycles its sort mark and searches each time", async () => {
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1), row(2)] });
    const select = vi.fn();
    useStore.setState({ select });
    render(<ResultsTable />);
    const [, second] = screen.getAllByRole("row").slice(1);
    fireEvent.pointerDown(second, { button: 0, clientX: 5, clientY: 5 });
    fireEvent.pointerUp(window, { clientX: 5, clientY: 5 });
    expect(select).toHaveBeenCalledWith(2, { audition: true });

    const header = () => screen.getByRole("columnheader", { name: /Duration/ });
    const click = () => {
      fireEvent.pointerDown(header(), { button: 0, clientX: 400 });
      fireEvent.pointerUp(window, { clientX: 400 });
    };
    click();
    expect(header().textContent).toBe("Duration▲");
    click();
    expect(header().textContent).toBe("Duration▼");
    click();
    expect(header().textContent).toBe("Duration");
    await settle();
    expect(fake.calls.filter((c) => c.name === "search").map((c) => (c.args.request as { sort: string }).sort)).toEqual([
      "duration",
      "duration",
      "relevance",
    ]);
  });

  it("a resize drag never goes below the minimum and saves on release; the header menu hides and resets", async () => {
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1)] });
    render(
      <>
        <ResultsTable />
        <ContextMenuHost />
      </>,
    );
    const handle = screen.getByRole("columnheader", { name: /Duration/ }).querySelector(".th-resize")!;
    fireEvent.pointerDown(handle, { clientX: 100 });
    fireEvent.pointerMove(window, { clientX: 20 });
    expect(fake.count("save_settings")).toBe(0);
    expect((screen.getByRole("columnheader", { name: /Duration/ }) as HTMLElement).style.width).toBe("56px");
    fireEvent.pointerUp(window, { clientX: 20 });
    await settle();
    const saved = () => (fake.calls.filter((c) => c.name === "save_settings").at(-1)!.args.settings as { columns: Json[] }).columns;
    expect(saved().find((c) => (c as { key: string }).key === "duration")).toEqual({ key: "duration", visible: true, width: 56 });

    fireEvent.contextMenu(screen.getByRole("columnheader", { name: /Duration/ }), { clientX: 10, clientY: 10 });
    const nameItem = screen.getByRole("menuitemcheckbox", { name: /Name/ });
    expect(nameItem.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: /Library/ }));
    expect(screen.queryByRole("columnheader", { name: /Library/ })).toBeNull();
    fireEvent.click(screen.getByRole("menuitem", { name: "Default columns" }));
    expect(s().settings.columns).toEqual([]);
    expect(screen.getByRole("columnheader", { name: /Library/ })).toBeTruthy();
  });

  it("a failed star click flips back", async () => {
    fake = new FakeBackend({
      set_starred: () => {
        throw "refused";
      },
    });
    useTransport(fake);
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1), row(-5)] });
    render(<ResultsTable />);
    const stars = screen.getAllByRole("button", { name: "Star" }) as HTMLButtonElement[];
    expect(stars[1].disabled).toBe(true);
    await act(async () => {
      fireEvent.click(stars[0]);
      await settle();
    });
    expect(s().rows[0]).toMatchObject({ starred: false });
    expect(s().message?.severity).toBe("error");
  });
});

describe("results table fit", () => {
  // Header cells as wide as their width style, their text 8 px a character plus the padding.
  const measureHeaders = () => {
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains("table-body")) return 1000;
      return this.classList.contains("th") ? parseFloat(this.style.width) || 1000 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("th") ? (this.textContent ?? "").length * 8 + 12 : 0;
    });
  };
  const tipOf = (key: string) => document.querySelector(`.th[data-col="${key}"]`)!.getAttribute("data-tip");
  const columns = (widths: Record<string, number>) =>
    useStore.setState({ settings: { ...s().settings, columns: Object.entries(widths).map(([key, width]) => ({ key, visible: true, width })) } });

  it.each([
    ["ru", "duration", 80, "relevance", "Длительность\nЩёлкните, чтобы сортировать по этому столбцу"],
    ["en", "duration", 80, "relevance", "Click to sort by this column"],
    ["en", "duration", 80, "duration", "Duration\nClick to sort by this column"],
    ["ru", "format", 40, "relevance", "Формат"],
    ["en", "format", 80, "relevance", null],
  ])("in %s a %s header %i px wide, sorted by %s, has the tip %j", (language, key, width, sort, tip) => {
    measureHeaders();
    setLanguage(language);
    columns({ [key]: width });
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1)], sort, dir: "asc" });
    render(<ResultsTable />);
    expect(tipOf(key)).toBe(tip);
  });

  it("a header's tip follows a language switch and a wider column", () => {
    measureHeaders();
    columns({ duration: 80 });
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1)] });
    render(<ResultsTable />);
    expect(tipOf("duration")).toBe("Click to sort by this column");
    act(() => setLanguage("ru"));
    expect(tipOf("duration")).toBe("Длительность\nЩёлкните, чтобы сортировать по этому столбцу");
    act(() => columns({ duration: 120 }));
    expect(tipOf("duration")).toBe("Щёлкните, чтобы сортировать по этому столбцу");
  });

  // Three 24 px rows, and room below them only where a bar would cover them.
  it.each([
    ["an overlay bar over columns wider than the window", 3 * ROW_HEIGHT + OVERLAY_BAR_PX, 600, 1200],
    ["a classic bar, which takes its own room", 3 * ROW_HEIGHT, 610, 1200],
    ["no horizontal bar", 3 * ROW_HEIGHT, 600, 1000],
  ])("with %s the list is %i px high", (_name, height, boxHeight, contentWidth) => {
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("table-body") ? boxHeight : 0;
    });
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("table-body") ? contentWidth : 0;
    });
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1), row(2), row(3)] });
    render(<ResultsTable />);
    expect((document.querySelector(".table-rows") as HTMLElement).style.height).toBe(`${height}px`);
    expect(document.querySelectorAll(".tr")).toHaveLength(3);
  });
});

describe("row drag and row menu", () => {
  const collections = [
    { id: 1, name: "Reel", parentId: null, order: 0, color: "#f00" },
    { id: 2, name: "night", parentId: 1, order: 0, color: null },
    { id: 3, name: "Alpha", parentId: null, order: 0, color: null },
  ];

  it("a drag of 6 px or more shows the ghost, lands on a drop target and does not select", async () => {
    const lists = Object.fromEntries(
      ["list_libraries", "list_collections", "list_saved_searches", "list_quick_filters", "list_pack_covers", "list_folders"].map((n) => [n, () => []]),
    );
    fake = new FakeBackend({ ...lists, list_libraries: () => [{ id: 1 }], add_to_collection: () => 1 });
    useTransport(fake);
    const select = vi.fn();
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1)], select });
    render(
      <>
        <ResultsTable />
        <div data-drop-collection="3">Alpha</div>
      </>,
    );
    const target = screen.getByText("Alpha");
    Object.defineProperty(document, "elementFromPoint", { value: () => target, configurable: true });
    const [first] = screen.getAllByRole("row").slice(1);
    fireEvent.pointerDown(first, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 14, clientY: 13 });
    expect(document.querySelector(".drag-ghost")).toBeNull();
    fireEvent.pointerMove(window, { clientX: 30, clientY: 40 });
    const ghost = document.querySelector(".drag-ghost") as HTMLElement;
    expect([ghost.textContent, ghost.style.left, ghost.style.top]).toEqual(["DOOR_1", "42px", "48px"]);
    expect(target.classList.contains("drop-over")).toBe(true);
    fireEvent.pointerUp(window, { clientX: 30, clientY: 40 });
    await act(settle);
    expect(fake.calls.find((c) => c.name === "add_to_collection")?.args).toEqual({ id: 3, fileIds: [1] });
    expect(select).not.toHaveBeenCalled();
    expect(document.querySelector(".drag-ghost")).toBeNull();
    expect(target.classList.contains("drop-over")).toBe(false);
  });

  it("lists the collections as a tree, disabled where the sound already is, and offers removal from those", async () => {
    fake = new FakeBackend({
      collections_of_file: () => [2],
      remove_from_collection: () => {
        throw '{"code":"index.notFound","params":{}}';
      },
    });
    useTransport(fake);
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1)], collections, mock: true });
    render(
      <>
        <ResultsTable />
        <ContextMenuHost />
      </>,
    );
    const [first] = screen.getAllByRole("row").slice(1);
    await act(async () => {
      fireEvent.contextMenu(first, { clientX: 20, clientY: 20 });
      await settle();
    });
    expect(fake.calls.find((c) => c.name === "collections_of_file")?.args).toEqual({ fileId: 1 });
    const item = (name: string) => screen.getByRole("menuitem", { name: new RegExp(name) });
    expect(item("Show the file").getAttribute("aria-disabled")).toBe("true");
    fireEvent.mouseEnter(item("To collection"));
    const inner = [...document.querySelectorAll(".menu")[1].querySelectorAll(".menu-item")].map(
      (b) => `${b.textContent}${b.getAttribute("aria-disabled") ? " (off)" : ""}`,
    );
    expect(inner).toEqual(["Alpha", "Reel", "night (off)", expect.stringMatching(/collection/)]);
    fireEvent.mouseEnter(item("Remove from collection"));
    const removal = [...document.querySelectorAll(".menu")[1].querySelectorAll(".menu-item")].map((b) => b.textContent);
    expect(removal).toEqual(["night"]);
    await act(async () => {
      fireEvent.click(screen.getByRole("menuitem", { name: "night" }));
      await settle();
    });
    expect(useStore.getState().message).toMatchObject({ text: "Not found — it may have been removed", severity: "error" });
  });
});

describe("row menu", () => {
  // The menu opened whenever the collections answer came, even after the user had moved on.
  it.each([
    ["a key", () => fireEvent.keyDown(window, { key: "ArrowDown" })],
    ["a press elsewhere", () => fireEvent.pointerDown(document.body, { button: 0 })],
  ])("does not open when %s came before the late collections answer", async (_name, moveOn) => {
    let answer: ((v: unknown) => void) | null = null;
    useTransport(new FakeBackend({ collections_of_file: () => new Promise((r) => (answer = r)) }));
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1)], mock: true });
    render(
      <>
        <ResultsTable />
        <ContextMenuHost />
      </>,
    );
    const [first] = screen.getAllByRole("row").slice(1);
    fireEvent.pointerDown(first, { button: 2 });
    fireEvent.contextMenu(first, { clientX: 20, clientY: 20 });
    await vi.waitFor(() => expect(answer).not.toBeNull());
    moveOn();
    await act(async () => {
      answer?.([]);
      await settle();
    });
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("opens when the answer comes before the user moves on", async () => {
    let answer: ((v: unknown) => void) | null = null;
    useTransport(new FakeBackend({ collections_of_file: () => new Promise((r) => (answer = r)) }));
    useStore.setState({ libraries: [{ id: 1 }], rows: [row(1)], mock: true });
    render(
      <>
        <ResultsTable />
        <ContextMenuHost />
      </>,
    );
    const [first] = screen.getAllByRole("row").slice(1);
    fireEvent.contextMenu(first, { clientX: 20, clientY: 20 });
    await vi.waitFor(() => expect(answer).not.toBeNull());
    await act(async () => {
      answer?.([]);
      await settle();
    });
    expect(screen.getByRole("menu")).toBeTruthy();
  });
});

describe("layout", () => {
  it("at 1000 px hides the right panel with a dot, and showing it hides the left and saves", async () => {
    useStore.setState({ windowWidth: 1000, libraries: [{ id: 1 }] });
    render(<Layout />);
    expect(document.querySelector(".area-sidebar")).toBeTruthy();
    expect(document.querySelector(".area-info")).toBeNull();
    const right = screen.getByRole("button", { name: "Right panel" });
    expect(right.querySelector(".auto-hidden-dot")).toBeTruthy();
    fireEvent.click(right);
    expect(document.querySelector(".area-info")).toBeTruthy();
    expect(document.querySelector(".area-sidebar")).toBeNull();
    await act(settle);
    const saved = fake.calls.filter((c) => c.name === "save_settings").at(-1)!.args.settings as { rightPanel: Json; leftPanel: Json };
    expect(saved.rightPanel).toMatchObject({ visible: true, keep: true, width: 300 });
    expect(saved.leftPanel).toMatchObject({ visible: true, width: 248 });

    // Dragging the right panel's edge 400 px to the left stores the widest allowed width.
    const edge = document.querySelector(".panel-resizer.right")!;
    fireEvent.pointerDown(edge, { clientX: 700 });
    fireEvent.pointerMove(window, { clientX: 300 });
    const saves = fake.count("save_settings");
    fireEvent.pointerUp(window, { clientX: 300 });
    await act(settle);
    expect(fake.count("save_settings")).toBe(saves + 1);
    expect(s().settings.rightPanel.width).toBe(560);
  });
});

describe("search bar", () => {
  it("highlights an excluded phrase; × clears and keeps the focus; Escape clears; control-F selects", () => {
    vi.useFakeTimers();
    render(<SearchBar />);
    const input = screen.getByRole("searchbox") as HTMLInputElement;
    fireEvent.change(input, { target: { value: '-"metal door" wood' } });
    const layer = document.querySelector(".query-layer")!;
    expect(layer.querySelector(".piece-excluded")?.textContent).toBe('-"metal door"');
    expect(layer.querySelector(".piece-plain")?.textContent).toBe("wood");

    input.focus();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(s().filter.query).toBe("");
    expect(document.activeElement).toBe(input);

    fireEvent.change(input, { target: { value: "rain" } });
    fireEvent.keyDown(input, { key: "Escape" });
    expect(s().filter.query).toBe("");

    act(() => s().setQuery("wind"));
    input.blur();
    fireEvent.keyDown(document.body, { key: "f", code: "KeyF", ctrlKey: true });
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 4]);
  });

  // "/" jumped to the search even while typing, so "a/b/c" became "abc" in every field.
  it("a slash outside a field goes to the search; in a field it types, and Control-F still goes there", () => {
    render(
      <>
        <SearchBar />
        <input aria-label="other" />
      </>,
    );
    const input = screen.getByRole("searchbox") as HTMLInputElement;
    const other = screen.getByRole("textbox", { name: "other" });
    expect(fireEvent.keyDown(document.body, { key: "/", code: "Slash" })).toBe(false);
    expect(document.activeElement).toBe(input);
    expect(fireEvent.keyDown(input, { key: "/", code: "Slash" })).toBe(true);
    other.focus();
    expect(fireEvent.keyDown(other, { key: "/", code: "Slash" })).toBe(true);
    expect(document.activeElement).toBe(other);
    expect(fireEvent.keyDown(other, { key: "f", code: "KeyF", ctrlKey: true })).toBe(false);
    expect(document.activeElement).toBe(input);
    expect(fireEvent.keyDown(input, { key: ".", code: "Slash" })).toBe(true);
  });

  it("while listening the field is read-only with the partial text; Escape cancels before anything else", () => {
    render(<SearchBar />);
    act(() => useStore.setState({ speechListening: true, speechPartial: "две" }));
    const input = screen.getByRole("searchbox") as HTMLInputElement;
    expect(input.readOnly).toBe(true);
    expect(input.value).toBe("две");
    expect(input.placeholder).toBe("Listening…");
    const other = vi.fn();
    window.addEventListener("keydown", other);
    fireEvent.keyDown(document.body, { key: "Escape" });
    window.removeEventListener("keydown", other);
    expect(other).not.toHaveBeenCalled();
    expect(s().speechListening).toBe(false);
    expect(fake.count("speech_cancel")).toBe(0); // sent after the transport resolves
  });

  it("a transliteration chip shows the differing variants and adds them as the pair's English side", async () => {
    useStore.setState({
      expandedTerms: [
        // As the native side sends them: the typed word first, then the suggestions.
        { term: "двер", variants: ["двер", "dver", "ДВЕР", "dvert"], source: "translit" },
        { term: "ёлка", variants: ["елка", "fir"], source: "glossary" },
      ],
    });
    render(<SearchBar />);
    const chips = document.querySelectorAll(".chip");
    expect(chips[0].querySelector(".chip-arrow")?.textContent).toBe("≈");
    expect(chips[0].querySelector(".chip-variants")?.textContent).toBe("dver, dvert");
    expect(chips[1].querySelector(".chip-arrow")?.textContent).toBe("→");
    expect(chips[1].querySelector(".chip-variants")?.textContent).toBe("fir");
    expect(chips[1].querySelector(".chip-add")).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Keep this pair" }));
      await settle();
    });
    expect(fake.calls.find((c) => c.name === "glossary_set")?.args).toEqual({ ru: "двер", en: "dver, dvert", previous: null });
    expect(s().message).toMatchObject({ severity: "success", text: "Own pair: двер → dver, dvert" });
    await act(settle);
    expect(fake.count("search")).toBe(1);
  });
});
