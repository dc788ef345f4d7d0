import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../transport/api";
import { setLanguage } from "../i18n";
import { defaultSettings, emptyFilter, initialState, resetStore, useStore } from "./index";
import { type Answers, FakeBackend } from "../sim/testing";
import type { BackendInfo } from "../types";

const s = () => useStore.getState();
const coded = (code: string, params: Record<string, unknown> = {}) => JSON.stringify({ code, params });
const flush = () => new Promise((r) => setTimeout(r, 0));

const info = (over: Partial<BackendInfo> = {}): BackendInfo => ({
  appVersion: "1.0.0-beta.6",
  buildCommit: "e8c6687",
  ptslSdk: null,
  ipcVersion: 21,
  mock: false,
  startupError: null,
  startupNotices: [],
  ...over,
});

const searchResult = { rows: [{ id: 1 }], total: 1, totalCapped: false, tookMs: 2, expandedTerms: [] };

function backend(over: Partial<BackendInfo> = {}, answers: Answers = {}): FakeBackend {
  return new FakeBackend({
    get_backend_info: () => info(over),
    get_settings: () => ({ ...defaultSettings(), auditionGainDb: -6 }),
    get_daw_state: () => null,
    list_libraries: () => [{ id: 1 }],
    list_collections: () => [],
    list_saved_searches: () => [],
    list_quick_filters: () => [],
    list_folders: () => [{ path: "/a" }],
    list_pack_covers: () => [],
    joystick_window_open: () => true,
    heard_since: () => [4, 5],
    search: () => searchResult,
    ...answers,
  });
}

async function started(fake: FakeBackend) {
  useTransport(fake);
  await s().init();
  await flush();
  return fake;
}

beforeEach(() => {
  resetStore();
  setLanguage("ru");
});
afterEach(() => useTransport(null));

describe("initial state", () => {
  it("has the 71 fields, the 33 settings and the empty filter", () => {
    expect(Object.keys(initialState())).toHaveLength(71);
    expect(Object.keys(defaultSettings())).toHaveLength(33);
    expect(emptyFilter("дверь")).toMatchObject({ query: "дверь", libraries: [], tags: [], starred: false });
    expect(Object.keys(emptyFilter())).toHaveLength(14);
    expect(initialState()).toMatchObject({ ready: false, mock: true, rightTab: "sound", sort: "relevance", spotMode: "sync" });
  });
});

describe("init", () => {
  it.each([
    [21, null],
    [20, { frontend: 21, backend: 20 }],
  ])("ipcVersion %s gives skew %j and the page still starts", async (ipcVersion, skew) => {
    await started(backend({ ipcVersion }));
    expect(s().skew).toEqual(skew);
    expect(s().ready).toBe(true);
    expect(s().rows).toEqual(searchResult.rows);
  });

  it("shows each line of a start-up error as an error, in order, then the notices as info", async () => {
    await started(
      backend({
        startupError: `${coded("app.settingsDefaults")}\n${coded("app.indexOpenFailed", { path: "/x" })}`,
        startupNotices: [coded("app.joystickKeysMoved")],
      }),
    );
    expect(s().notifications.map((n) => [n.severity, n.text])).toEqual([
      ["error", "Настройки не прочитались — взяты обычные"],
      ["error", "Не удалось открыть индекс в /x. Перезапустите Kestrun"],
      ["info", "Джойстик: клавиши по умолчанию теперь F13–F16, поменять — Настройки"],
    ]);
  });

  it("stores the lists, settings, folders and audition state, and asks for the folders of no library", async () => {
    const fake = await started(backend());
    expect(s()).toMatchObject({ libraries: [{ id: 1 }], folders: [{ path: "/a" }], gainDb: -6, joystickOpen: true });
    expect([...s().heard]).toEqual([4, 5]);
    expect(fake.calls.find((c) => c.name === "list_folders")?.args).toEqual({ libraryIds: [] });
    expect(fake.calls.find((c) => c.name === "set_gain")?.args).toEqual({ db: -6 });
    expect(fake.calls.find((c) => c.name === "set_rate")?.args).toEqual({ rate: 1 });
    expect(fake.calls.find((c) => c.name === "set_daw_watch")?.args).toEqual({ watch: true });
  });

  it("a failing step leaves the page ready with one error", async () => {
    await started(
      backend({}, {
        list_collections: () => {
          throw coded("index.database");
        },
      }),
    );
    expect(s().ready).toBe(true);
    expect(s().notifications.map((n) => [n.severity, n.text])).toEqual([
      ["error", "Не удалось прочитать индекс — подробности в журнале"],
    ]);
  });

  // The desktop's programs once held the start (the native side waited on the session bus);
  // now the answer says "searching" and the event, or a second ask, brings the rest.
  it.each([
    ["the event", { soundSettings: true, fileManager: false, searching: true }, true],
    ["a second ask, the search having ended before the subscription", { soundSettings: true, fileManager: false, searching: true }, false],
  ])("a search still running is completed by %s", async (_, first, byEvent) => {
    const done = { soundSettings: true, fileManager: true, searching: false };
    let asked = 0;
    const fake = await started(
      backend({}, { get_backend_info: () => info({ desktop: asked++ === 0 || byEvent ? first : done }) }),
    );
    expect(asked).toBe(2);
    if (byEvent) {
      expect(s().backend?.desktop).toEqual(first);
      fake.emit("desktop://programs", done);
    }
    expect(s().backend?.desktop).toEqual(done);
    // A late answer that still says "searching" never takes back what the search found.
    fake.emit("desktop://programs", first);
    expect(s().backend?.desktop).toEqual(done);
  });

  it("a second init ends the first subscriptions", async () => {
    const fake = await started(backend());
    await s().init();
    await flush();
    expect(fake.listening("daw://state")).toBe(1);
  });
});

describe("event table", () => {
  it.each([
    ["another file than the selected one", { selectedId: 7, playing: true }, { fileId: 8, position: 99, playing: true }, null],
    ["the selected file", { selectedId: 7, playing: false }, { fileId: 7, position: 99, playing: true }, 99],
    ["no file named", { selectedId: 7, playing: true }, { fileId: null, position: 42, playing: false }, 42],
    ["nothing playing", { selectedId: null, playing: false }, { fileId: 3, position: 5, playing: false }, null],
  ])("playback position for %s", async (_, state, payload, playhead) => {
    const fake = await started(backend());
    useStore.setState(state);
    fake.emit("playback://position", { ended: false, ...payload });
    expect(s().playhead).toBe(playhead);
  });

  it.each([
    [1, []],
    [2, [["success", "Фейды на месте: 2"]]],
  ])("spot fades with total %s", async (total, shown) => {
    const fake = await started(backend());
    fake.emit("spot://fades", { total, presets: [], warnings: [], tookMs: 10, movedTo: null });
    expect(s().notifications.map((n) => [n.severity, n.text])).toEqual(shown);
  });

  it("spot fades with warnings shows them, the move, and no done text", async () => {
    const fake = await started(backend());
    fake.emit("spot://fades", { total: 3, presets: [], warnings: [coded("spot.fadesTimeout")], tookMs: 10, movedTo: "FX 2" });
    expect(s().notifications.map((n) => [n.severity, n.text])).toEqual([
      ["warn", "Pro Tools не ответил вовремя на фейды. Проверьте края клипа"],
      ["info", "→ FX 2"],
    ]);
  });

  it("a scan that ended with an error shows one error and reloads nothing", async () => {
    const fake = await started(backend());
    useStore.setState({ scan: { rootPath: "/a", phase: "walk", count: 1, totalEstimate: 2 } });
    const before = fake.count("list_libraries");
    fake.emit("index://done", { rootPath: "/a", name: "A", error: coded("index.notFolder", { path: "/a" }) });
    await flush();
    expect(s().scan).toBeNull();
    expect(s().notifications.map((n) => [n.severity, n.text])).toEqual([["error", "Не папка или нет доступа: /a"]]);
    expect(fake.count("list_libraries")).toBe(before);
  });

  it("a scan that ended well reloads the lists and searches again", async () => {
    const fake = await started(backend());
    const [libs, searches] = [fake.count("list_libraries"), fake.count("search")];
    fake.emit("index://done", { rootPath: "/a", name: "A", error: null });
    await flush();
    expect([fake.count("list_libraries"), fake.count("search")]).toEqual([libs + 1, searches + 1]);
    expect(s().notifications).toEqual([]);
  });

  it("root changes tell relocations and losses", async () => {
    const fake = await started(backend());
    fake.emit("library://roots", [
      { libraryId: 1, name: "A", kind: "relocated", from: "/old", to: "/new" },
      { libraryId: 2, name: "B", kind: "offline", from: "/b", to: null },
    ]);
    expect(s().notifications.map((n) => [n.severity, n.text])).toEqual([
      ["success", "Библиотека «A» найдена на /new"],
      ["warn", "Библиотека «B» недоступна. Подключите диск"],
    ]);
  });

  it("scan progress, sketches, queue, workstation, joystick window and settings changes reach the store", async () => {
    const fake = await started(backend());
    fake.emit("index://progress", { libraryId: 1, rootPath: "/a", phase: "headers", count: 3, totalEstimate: 9, current: "x" });
    expect(s().scan).toEqual({ rootPath: "/a", phase: "headers", count: 3, totalEstimate: 9 });
    fake.emit("index://progress", { libraryId: 1, rootPath: "/a", phase: "done", count: 9, totalEstimate: 9, current: null });
    expect(s().scan).toBeNull();
    fake.emit("index://sketches", { count: 1, total: 4, running: true });
    expect(s().sketches).toEqual({ count: 1, total: 4 });
    fake.emit("index://sketches", { count: 4, total: 4, running: false });
    expect(s().sketches).toBeNull();
    fake.emit("index://queue", ["B", "C"]);
    expect(s().scanQueue).toEqual(["B", "C"]);
    fake.emit("joystick://window", false);
    expect(s().joystickOpen).toBe(false);
    const changed = { ...defaultSettings(), language: "en", afterSpot: "down", joystickWindow: { open: true, x: 1, y: 2 } };
    fake.emit("settings://changed", changed);
    expect(s().settings).toMatchObject({ language: "ru", afterSpot: "down", joystickWindow: { open: true, x: 1, y: 2 } });
  });

  it("a refused joystick step with a message warns; other outcomes say nothing", async () => {
    const fake = await started(backend());
    fake.emit("joystick://result", { outcome: "cursor", message: coded("daw.noSession") });
    fake.emit("joystick://result", { outcome: "refused", message: null });
    fake.emit("joystick://result", { outcome: "refused", message: coded("daw.noSession") });
    expect(s().notifications.map((n) => [n.severity, n.text])).toEqual([["warn", "В Pro Tools не открыта сессия"]]);
  });
});

describe("joystick window", () => {
  it.each([
    [true, true],
    [false, false],
  ])("the toggle's answer %s is the header state", async (answer, open) => {
    useTransport(backend({}, { toggle_joystick_window: () => answer }));
    useStore.setState({ joystickOpen: !open });
    await s().toggleJoystickWindow();
    expect(s().joystickOpen).toBe(open);
  });

  // Answers that land only when the test says so, in the order it chooses.
  const held = () => {
    const answers: Array<(open: boolean) => void> = [];
    return { answers, answer: () => new Promise<boolean>((resolve) => answers.push(resolve)) };
  };

  it("the start-up answer does not undo a window event that came first", async () => {
    const open = held();
    const fake = await started(backend({}, { joystick_window_open: open.answer }));
    fake.emit("joystick://window", false);
    open.answers[0](true);
    await flush();
    expect(s().joystickOpen).toBe(false);
  });

  it("only the newest toggle's answer lands, and a window event beats an answer in flight", async () => {
    const toggle = held();
    const fake = await started(backend({}, { toggle_joystick_window: toggle.answer }));
    const first = s().toggleJoystickWindow();
    const second = s().toggleJoystickWindow();
    await vi.waitFor(() => expect(toggle.answers).toHaveLength(2));
    toggle.answers[1](false);
    await second;
    toggle.answers[0](true);
    await first;
    expect(s().joystickOpen).toBe(false);

    const third = s().toggleJoystickWindow();
    await vi.waitFor(() => expect(toggle.answers).toHaveLength(3));
    fake.emit("joystick://window", true);
    toggle.answers[2](false);
    await third;
    expect(s().joystickOpen).toBe(true);
  });

  it("a failed toggle keeps the last known state and says nothing", async () => {
    useTransport(
      backend({}, {
        toggle_joystick_window: () => {
          throw "no window";
        },
      }),
    );
    useStore.setState({ joystickOpen: true });
    await s().toggleJoystickWindow();
    expect(s().joystickOpen).toBe(true);
    expect(s().notifications).toEqual([]);
  });
});

describe("catalogue list reloads", () => {
  // Each call of these two commands waits until the test answers it.
  function heldLists() {
    const libraries: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
    const folders: Array<(v: unknown) => void> = [];
    useTransport(
      backend({}, {
        list_libraries: () => new Promise((resolve, reject) => libraries.push({ resolve, reject })),
        list_folders: () => new Promise((resolve) => folders.push(resolve)),
      }),
    );
    return { libraries, folders };
  }

  it("the lists of an overtaken reload never land after the newer ones", async () => {
    const held = heldLists();
    const first = s().reloadLibraries();
    const second = s().reloadLibraries();
    await vi.waitFor(() => expect(held.libraries).toHaveLength(2));
    held.libraries[1].resolve([{ id: 2 }]);
    await vi.waitFor(() => expect(held.folders).toHaveLength(1));
    held.folders[0]([{ path: "/new" }]);
    await second;
    held.libraries[0].resolve([{ id: 1 }]);
    await flush();
    for (const answer of held.folders.slice(1)) answer([{ path: "/old" }]);
    await first;
    expect(s()).toMatchObject({ libraries: [{ id: 2 }], folders: [{ path: "/new" }] });
  });

  it("the folders of an overtaken reload never land after the newer ones", async () => {
    const held = heldLists();
    const first = s().reloadLibraries();
    await vi.waitFor(() => expect(held.libraries).toHaveLength(1));
    held.libraries[0].resolve([{ id: 1 }]);
    await vi.waitFor(() => expect(held.folders).toHaveLength(1));
    const second = s().reloadLibraries();
    await vi.waitFor(() => expect(held.libraries).toHaveLength(2));
    held.libraries[1].resolve([{ id: 2 }]);
    await vi.waitFor(() => expect(held.folders).toHaveLength(2));
    held.folders[1]([{ path: "/new" }]);
    await second;
    held.folders[0]([{ path: "/old" }]);
    await first;
    expect(s()).toMatchObject({ libraries: [{ id: 2 }], folders: [{ path: "/new" }] });
  });

  // Start-up's own lists, answered after a reload that an early "index://done" started, used to
  // overwrite the reload's newer ones.
  it("start-up's older lists never land after a reload started meanwhile", async () => {
    const held = heldLists();
    const starting = s().init();
    await vi.waitFor(() => expect(held.libraries).toHaveLength(1));
    const reload = s().reloadLibraries();
    await vi.waitFor(() => expect(held.libraries).toHaveLength(2));
    held.libraries[1].resolve([{ id: 2 }]);
    await vi.waitFor(() => expect(held.folders).toHaveLength(1));
    held.folders[0]([{ path: "/new" }]);
    await reload;
    held.libraries[0].resolve([{ id: 1 }]);
    await vi.waitFor(() => expect(held.folders).toHaveLength(2));
    held.folders[1]([{ path: "/old" }]);
    await starting;
    expect(s()).toMatchObject({ ready: true, libraries: [{ id: 2 }], folders: [{ path: "/new" }] });
  });

  it("a failed reload warns and keeps the lists it had", async () => {
    const held = heldLists();
    useStore.setState({ libraries: [{ id: 1 }] });
    const reload = s().reloadLibraries();
    await vi.waitFor(() => expect(held.libraries).toHaveLength(1));
    held.libraries[0].reject(coded("index.database"));
    await reload;
    expect(s().libraries).toEqual([{ id: 1 }]);
    expect(s().notifications.map((n) => [n.severity, n.text])).toEqual([
      ["warn", "Не удалось прочитать индекс — подробности в журнале"],
    ]);
  });
});

describe("search answers", () => {
  it("drops an overtaken answer and never shows a cancelled search", async () => {
    const answers: Array<(v: unknown) => void> = [];
    const rejects: Array<(e: unknown) => void> = [];
    const fake = new FakeBackend({
      search: () =>
        new Promise((resolve, reject) => {
          answers.push(resolve);
          rejects.push(reject);
        }),
    });
    useTransport(fake);
    const first = s().runSearch();
    const second = s().runSearch();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]({ ...searchResult, rows: [{ id: 2 }] });
    await second;
    answers[0]({ ...searchResult, rows: [{ id: 1 }] });
    await first;
    expect(s().rows).toEqual([{ id: 2 }]);

    const third = s().runSearch();
    await vi.waitFor(() => expect(rejects).toHaveLength(3));
    rejects[2]("cancelled");
    await third;
    expect(s().notifications).toEqual([]);
  });
});

describe("the selection after a search", () => {
  const chosen = { id: 3, name: "DOOR_close", libraryName: "Foley", relPath: "Door/DOOR_close.wav" };
  const fresh = { ...chosen, name: "DOOR_close_fresh" };

  // The searches start in order over a selected sound and end newest first, so every older
  // answer arrives overtaken; "cancelled" ends a search as the backend cancels it.
  it.each([
    ["an answer with no rows keeps it for the sound panel", [[]], 3, chosen],
    ["an overtaken answer with no rows leaves the newer one's copy", [[], [{ id: 5 }, fresh]], 3, fresh],
    ["a cancelled search keeps it", ["cancelled"], 3, chosen],
    ["an overtaken answer does not undo a cancelled newer one", [[], "cancelled"], 3, chosen],
    ["an answer that still lists it takes the fresh copy", [[{ id: 5 }, fresh]], 3, fresh],
  ] as const)("%s", async (_name, endings, id, row) => {
    const held: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
    useTransport(new FakeBackend({ search: () => new Promise((resolve, reject) => held.push({ resolve, reject })) }));
    useStore.setState({ selectedId: chosen.id, selectedRow: chosen });
    const searches = endings.map(() => s().runSearch());
    await vi.waitFor(() => expect(held).toHaveLength(endings.length));
    for (let i = endings.length - 1; i >= 0; --i) {
      const end = endings[i];
      if (end === "cancelled") held[i].reject(end);
      else held[i].resolve({ ...searchResult, rows: end });
      await searches[i];
    }
    expect(s().selectedId).toBe(id);
    expect(s().selectedRow).toEqual(row);
  });
});
