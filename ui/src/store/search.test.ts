import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../transport/api";
import { setLanguage } from "../i18n";
import { AUTO_SELECT_MS, PAGE_SIZE, resetStore, SEARCH_DEBOUNCE_MS, useStore, WARM_DELAY_MS } from "./index";
import { FakeBackend, previewAnswers } from "../sim/testing";
import type { Json, SearchRequest } from "../types";

const s = () => useStore.getState();
const rows = (from: number, count: number): Json[] =>
  Array.from({ length: count }, (_, i) => ({ id: from + i, name: `DOOR_${from + i}`, props: { duration: 48000, sampleRate: 48000 }, starred: false }));
const page = (list: Json[], total = list.length) => ({ rows: list, total, totalCapped: false, tookMs: 1, expandedTerms: [] });

// A backend whose searches wait until the test answers them, in any order.
class HeldSearches extends FakeBackend {
  pending: Array<{ request: SearchRequest; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  constructor() {
    super(previewAnswers());
  }
  override invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    if (name !== "search") return super.invoke(name, args);
    this.calls.push({ name, args });
    return new Promise((resolve, reject) => this.pending.push({ request: args.request as SearchRequest, resolve, reject }));
  }
}

const settle = async () => {
  for (let i = 0; i < 5; ++i) await Promise.resolve();
};

const originalSelect = useStore.getState().select;
let fake: HeldSearches;
beforeEach(() => {
  vi.useFakeTimers();
  resetStore();
  useStore.setState({ select: originalSelect });
  setLanguage("en");
  fake = new HeldSearches();
  useTransport(fake);
});
afterEach(() => {
  useTransport(null);
  vi.useRealTimers();
});

describe("typing and searching", () => {
  it("sends one search 80 ms after the last key and drops a late answer of an earlier search", async () => {
    for (const text of ["d", "do", "doo", "door"]) {
      s().setQuery(text);
      vi.advanceTimersByTime(30);
    }
    expect(s().filter.query).toBe("door");
    expect(fake.count("search")).toBe(0);
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS - 31);
    await settle();
    expect(fake.count("search")).toBe(0);
    vi.advanceTimersByTime(1);
    await settle();
    expect(fake.count("search")).toBe(1);
    expect(fake.pending[0].request).toMatchObject({ filter: { query: "door" }, offset: 0, limit: PAGE_SIZE, sort: "relevance" });

    s().setQuery("doors");
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    await settle();
    const [first, second] = fake.pending;
    second.resolve(page(rows(1, 3)));
    await settle();
    first.resolve(page(rows(100, 5)));
    await settle();
    expect(s().rows.map((r) => (r as { id: number }).id)).toEqual([1, 2, 3]);
    expect(s().searching).toBe(false);
  });

  it.each([
    ["a cancelled search", "cancelled", null],
    ["an overtaken failure", "overtaken", null],
    ["any other failure", "boom", "error"],
  ])("%s: %s", async (_name, failure, severity) => {
    void s().runSearch();
    await settle();
    if (failure === "overtaken") {
      void s().runSearch();
      await settle();
      fake.pending[0].reject("boom");
      fake.pending[1].resolve(page([]));
    } else fake.pending[0].reject(failure);
    await settle();
    expect(s().message?.severity ?? null).toBe(severity);
    expect(s().notifications.some((n) => n.text.includes("cancelled"))).toBe(false);
    expect(s().searching).toBe(false);
  });

  it("a full first page sets hasMore, an empty next page clears it and keeps the larger total", async () => {
    void s().runSearch();
    await settle();
    fake.pending[0].resolve(page(rows(1, PAGE_SIZE), 450));
    await settle();
    expect(s().hasMore).toBe(true);

    void s().loadMore();
    void s().loadMore(); // a page already loads: no second request
    await settle();
    expect(fake.count("search")).toBe(2);
    expect(fake.pending[1].request.offset).toBe(PAGE_SIZE);
    expect(s().loadingMore).toBe(true);
    fake.pending[1].resolve(page([], 300));
    await settle();
    expect(s().hasMore).toBe(false);
    expect(s().loadingMore).toBe(false);
    expect(s().total).toBe(450);
    void s().loadMore();
    expect(fake.count("search")).toBe(2);
  });

  // A page of an overtaken search ending late must not end the page load of the newer one,
  // or a second request for the same page appends its rows twice.
  it.each([
    ["answered", (p: HeldSearches["pending"][number]) => p.resolve(page(rows(201, PAGE_SIZE)))],
    ["cancelled", (p: HeldSearches["pending"][number]) => p.reject("cancelled")],
    ["failed", (p: HeldSearches["pending"][number]) => p.reject("boom")],
  ])("a page of an overtaken search %s late leaves the newer page loading", async (_how, end) => {
    void s().runSearch();
    await settle();
    fake.pending[0].resolve(page(rows(1, PAGE_SIZE), 900));
    await settle();
    void s().loadMore(); // the old search's page, left waiting
    await settle();
    void s().runSearch();
    await settle();
    fake.pending[2].resolve(page(rows(1000, PAGE_SIZE), 900));
    await settle();
    void s().loadMore();
    await settle();
    expect(fake.pending[3].request.offset).toBe(PAGE_SIZE);

    end(fake.pending[1]);
    await settle();
    expect(s().loadingMore).toBe(true);
    void s().loadMore();
    await settle();
    expect(fake.count("search")).toBe(4);

    fake.pending[3].resolve(page(rows(1200, PAGE_SIZE), 900));
    await settle();
    const ids = s().rows.map((r) => (r as { id: number }).id);
    expect(ids).toHaveLength(2 * PAGE_SIZE);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids[0]).toBe(1000);
    expect(s().loadingMore).toBe(false);
    expect(s().message).toBeNull();
  });

  it("a failed page stops loading until the next search and warns", async () => {
    void s().runSearch();
    await settle();
    fake.pending[0].resolve(page(rows(1, PAGE_SIZE)));
    await settle();
    void s().loadMore();
    await settle();
    fake.pending[1].reject("disk gone");
    await settle();
    expect(s().hasMore).toBe(false);
    expect(s().message?.severity).toBe("warn");
    expect(s().rows).toHaveLength(PAGE_SIZE);
  });

  it("selects the first row without audition, not before 300 ms after the last key", async () => {
    const select = vi.fn(s().select);
    useStore.setState({ select });
    s().setQuery("door");
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    await settle();
    fake.pending[0].resolve(page(rows(7, 3)));
    await settle();
    expect(select).not.toHaveBeenCalled();
    vi.advanceTimersByTime(AUTO_SELECT_MS - SEARCH_DEBOUNCE_MS - 1);
    expect(select).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(select).toHaveBeenCalledWith(7, { audition: false });
    expect(s().selectedId).toBe(7);

    // A later search that still holds the selected sound keeps it and takes its fresh copy.
    select.mockClear();
    void s().runSearch();
    await settle();
    fake.pending[1].resolve(page([{ id: 9 }, { id: 7, name: "fresh" }]));
    await settle();
    vi.advanceTimersByTime(AUTO_SELECT_MS);
    expect(select).not.toHaveBeenCalled();
    expect(s().selectedRow).toMatchObject({ id: 7, name: "fresh" });
  });

  it("three clicks on one header go ascending, descending, then back to relevance", async () => {
    const seen: string[] = [];
    for (let i = 0; i < 3; ++i) {
      s().clickSort("duration");
      seen.push(`${s().sort} ${s().dir}`);
      await settle();
    }
    expect(seen).toEqual(["duration asc", "duration desc", "relevance asc"]);
    expect(fake.pending.map((p) => `${p.request.sort} ${p.request.dir}`)).toEqual(seen);
  });
});

describe("star", () => {
  beforeEach(async () => {
    void s().runSearch();
    await settle();
    fake.pending[0].resolve(page([{ id: 1, starred: true }, { id: 2, starred: false }]));
    await settle();
  });

  it("unstarring with the starred filter on searches again", async () => {
    useStore.setState({ filter: { ...s().filter, starred: true } });
    void s().toggleStar(1);
    await settle();
    expect(fake.calls.find((c) => c.name === "set_starred")?.args).toEqual({ fileId: 1, on: false });
    expect(s().rows[0]).toMatchObject({ starred: false });
    await settle();
    expect(fake.count("search")).toBe(2);
  });

  it("a failed star flips back and shows the error", async () => {
    useStore.setState({ selectedId: 2, selectedRow: { id: 2, starred: false } });
    fake.invoke = async (name) => {
      if (name === "set_starred") throw "refused";
      return null;
    };
    const done = s().toggleStar();
    expect(s().rows[1]).toMatchObject({ starred: true });
    expect(s().selectedRow).toMatchObject({ starred: true });
    await done;
    expect(s().rows[1]).toMatchObject({ starred: false });
    expect(s().selectedRow).toMatchObject({ starred: false });
    expect(s().message?.severity).toBe("error");
  });

  it.each([[-3], [99]])("does nothing for id %s", async (id) => {
    await s().toggleStar(id);
    expect(fake.count("set_starred")).toBe(0);
  });
});

describe("pre-warming and moving", () => {
  it("sends the rendered rows with audio 200 ms after the last change, once per list", async () => {
    void s().runSearch();
    await settle();
    fake.pending[0].resolve(page([...rows(1, 3), { id: 4, props: null }, { id: 5, props: {}, offline: true }]));
    await settle();
    s().setVisibleRows([1, 2]);
    vi.advanceTimersByTime(100);
    s().setVisibleRows([1, 2, 3, 4, 5]);
    vi.advanceTimersByTime(WARM_DELAY_MS - 1);
    expect(fake.count("warm_previews")).toBe(0);
    vi.advanceTimersByTime(1);
    await settle();
    expect(fake.calls.filter((c) => c.name === "warm_previews").map((c) => c.args)).toEqual([{ fileIds: [1, 2, 3] }]);
    s().setVisibleRows([1, 2, 3]);
    s().setVisibleRows([4]);
    vi.advanceTimersByTime(WARM_DELAY_MS);
    await settle();
    expect(fake.count("warm_previews")).toBe(1);
  });

  it("a search that finds nothing keeps the chosen sound until another is chosen", async () => {
    // The panel went blank while the sound went on playing.
    void s().runSearch();
    await settle();
    fake.pending[0].resolve(page(rows(1, 3)));
    await settle();
    useStore.setState({ selectedId: 2, selectedRow: rows(2, 1)[0] });
    void s().runSearch();
    await settle();
    fake.pending[1].resolve(page([]));
    await settle();
    vi.advanceTimersByTime(60_000);
    expect([s().rows.length, s().selectedId, (s().selectedRow as { name?: string } | null)?.name]).toEqual([0, 2, "DOOR_2"]);
    void s().runSearch();
    await settle();
    fake.pending[2].resolve(page(rows(10, 2)));
    await settle();
    vi.advanceTimersByTime(60_000);
    await settle();
    expect(s().selectedId).toBe(10);
  });

  it("moves with audition, clamps at the ends and loads more among the last five", async () => {
    void s().runSearch();
    await settle();
    fake.pending[0].resolve(page(rows(1, PAGE_SIZE)));
    await settle();
    const select = vi.fn(s().select);
    useStore.setState({ select, selectedId: null });
    s().moveSelection(-1);
    expect(select).toHaveBeenLastCalledWith(1, { audition: true });
    s().moveSelection(-1);
    expect(select).toHaveBeenCalledTimes(1);
    s().moveSelection(PAGE_SIZE - 6);
    await settle();
    expect(fake.count("search")).toBe(1);
    s().moveSelection(1);
    expect(select).toHaveBeenLastCalledWith(PAGE_SIZE - 4, { audition: true });
    await settle();
    expect(fake.count("search")).toBe(2);
  });
});

describe("voice input and expansions", () => {
  it("a final text of spaces leaves the query, a real one searches, nothing after a cancel", async () => {
    const fakeEvents = new FakeBackend({ get_backend_info: () => ({ ipcVersion: 21, startupNotices: [] }), search: () => page([]) });
    useTransport(fakeEvents);
    await s().init();
    await settle();
    s().setQuery("rain");
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    await settle();
    const searches = fakeEvents.count("search");
    fakeEvents.emit("speech://event", { kind: "final", text: "   " });
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    await settle();
    expect(s().filter.query).toBe("rain");
    expect(fakeEvents.count("search")).toBe(searches);
    fakeEvents.emit("speech://event", { kind: "final", text: "дверь" });
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    await settle();
    expect(s().filter.query).toBe("дверь");
    expect(fakeEvents.count("search")).toBe(searches + 1);
    s().cancelSpeech();
    fakeEvents.emit("speech://event", { kind: "partial", text: "ша" });
    fakeEvents.emit("speech://event", { kind: "final", text: "шаги" });
    expect(s().speechPartial).toBeNull();
    expect(s().filter.query).toBe("дверь");
  });

  it("an error names the problem and offers the matching settings pane", async () => {
    const fakeEvents = new FakeBackend({ get_backend_info: () => ({ ipcVersion: 21, startupNotices: [] }), search: () => page([]) });
    useTransport(fakeEvents);
    await s().init();
    await settle();
    fakeEvents.emit("speech://event", { kind: "error", problem: "micDenied" });
    expect(s().speechError).toBe(true);
    expect(s().message?.severity).toBe("error");
    s().message?.action?.run();
    await settle();
    expect(fakeEvents.calls.find((c) => c.name === "open_speech_settings")?.args).toEqual({ pane: "microphone" });
    fakeEvents.emit("speech://event", { kind: "error", problem: "failed", detail: "no audio" });
    expect(s().message?.text).toMatch(/\(no audio\)$/);
    expect(s().message?.action).toBeUndefined();
  });

  // The voice message stayed in the header after the situation it spoke of had ended.
  it.each([
    ["the voice language is switched to en", () => s().setSpeechLanguage("en")],
    ["a listen completes", (f: FakeBackend) => f.emit("speech://event", { kind: "final", text: "door" })],
    ["a listen starts and hears", (f: FakeBackend) => f.emit("speech://event", { kind: "listening" })],
    ["the interface's language, which the voice follows, changes", () => useStore.setState({ settings: { ...s().settings, language: "en" } })],
  ])("the voice message goes from the line when %s; another message stays", async (_, end) => {
    const fakeEvents = new FakeBackend({ get_backend_info: () => ({ ipcVersion: 21, startupNotices: [] }), search: () => page([]) });
    useTransport(fakeEvents);
    await s().init();
    await settle();
    expect(s().settings.language).toBe("ru");
    fakeEvents.emit("speech://event", { kind: "error", problem: "unsupported" });
    expect(s().message?.text).toMatch(/^This build recognises English only/);
    end(fakeEvents);
    expect(s().message).toBeNull();
    fakeEvents.emit("speech://event", { kind: "error", problem: "unsupported" });
    s().notify("disk full", "error");
    end(fakeEvents);
    expect(s().message?.text).toBe("disk full");
  });

  // The settings button once ran a program the desktop did not have, and its failure vanished.
  it.each([
    ["micDenied", { soundSettings: true, fileManager: false }, true],
    ["micDenied", { soundSettings: false, fileManager: true }, false],
    ["unsupported", { soundSettings: true, fileManager: true }, false],
  ])("a %s problem on a desktop with %o offers the sound settings: %s", async (problem, desktop, offered) => {
    const fakeEvents = new FakeBackend({
      get_backend_info: () => ({ ipcVersion: 21, startupNotices: [], desktop }),
      search: () => page([]),
      open_speech_settings: () => {
        throw JSON.stringify({ code: "app.openFailed", params: { program: "pavucontrol" } });
      },
    });
    useTransport(fakeEvents);
    setLanguage("en");
    await s().init();
    await settle();
    fakeEvents.emit("speech://event", { kind: "error", problem });
    expect(s().message?.text).not.toMatch(/Mac|System Settings/);
    expect(s().message?.action !== undefined).toBe(offered);
    if (!offered) return;
    s().message?.action?.run();
    await settle();
    expect(s().message?.text).toBe("Could not open pavucontrol");
  });

  it("saving a search takes the trimmed name, else the trimmed query, else a dash", async () => {
    const saves = new FakeBackend({ list_saved_searches: () => [{ id: 1 }] });
    useTransport(saves);
    const filter = { ...s().filter, query: "  door  " };
    await s().saveSearchAs("  ", filter);
    await s().saveSearchAs(" Doors ", filter);
    await s().saveSearchAs("", { ...filter, query: " " });
    expect(saves.calls.filter((c) => c.name === "create_saved_search").map((c) => c.args.name)).toEqual(["door", "Doors", "—"]);
    expect(saves.calls.find((c) => c.name === "create_saved_search")?.args).toMatchObject({ filter, note: null, category: null });
    expect(s().savedSearches).toEqual([{ id: 1 }]);
    expect(s().message?.severity).toBe("success");
  });
});
