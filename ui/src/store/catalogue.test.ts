import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../transport/api";
import { setLanguage } from "../i18n";
import { type Answers, FakeBackend, previewAnswers } from "../sim/testing";
import type { FilterSet, Json } from "../types";
import { emptyFilter, resetStore, useStore } from "./index";

const s = () => useStore.getState();
const coded = (code: string, params: Record<string, unknown> = {}) => JSON.stringify({ code, params });
const settle = async () => {
  for (let i = 0; i < 10; ++i) await new Promise((r) => setTimeout(r, 0));
};
const empty = { rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] };

let fake: FakeBackend;
function backend(answers: Answers = {}): FakeBackend {
  fake = new FakeBackend({
    search: () => empty,
    list_libraries: () => [],
    list_collections: () => [],
    list_saved_searches: () => [],
    list_quick_filters: () => [],
    list_pack_covers: () => [],
    list_folders: () => [],
    ...answers,
  });
  useTransport(fake);
  return fake;
}
const sent = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);
const searches = () => sent("search").map((a) => (a.request as { filter: FilterSet }).filter);
const notices = () => s().notifications.map((n) => [n.severity, n.text]);

beforeEach(() => {
  resetStore();
  setLanguage("en");
  backend();
});
afterEach(() => useTransport(null));

describe("saved searches", () => {
  const saved = { id: 4, name: "Rain on tin", note: null, category: "Weather", filter: emptyFilter("rain") as unknown as Json };

  it.each([
    ["its own name", "Rain on tin", null],
    ["its own name with spaces around", "  Rain on tin ", null],
    ["a blank name", "   ", null],
    ["another name, trimmed", " Tin roof ", { ...saved, name: "Tin roof" }],
  ])("renaming to %s sends %j", async (_what, name, want) => {
    useStore.setState({ savedSearches: [saved] });
    await s().renameSavedSearch(4, name);
    expect(sent("update_saved_search")).toEqual(want === null ? [] : [{ saved: want }]);
    expect(fake.count("list_saved_searches")).toBe(want === null ? 0 : 1);
  });

  it("deleting one takes it out of the filter, reloads the list and searches", async () => {
    useStore.setState({ savedSearches: [saved], filter: { ...emptyFilter(), savedSearches: [4, 7] } });
    await s().deleteSavedSearch(4);
    expect(sent("delete_saved_search")).toEqual([{ id: 4 }]);
    expect(searches().map((f) => f.savedSearches)).toEqual([[7]]);
    expect(fake.count("list_saved_searches")).toBe(1);
  });
});

describe("cover and tag filters", () => {
  it("clearing covers with none chosen sends no search; with some it searches without them", async () => {
    s().clearCovers();
    s().clearTags();
    await settle();
    expect(fake.count("search")).toBe(0);
    useStore.setState({ filter: { ...emptyFilter(), covers: [3], tags: ["rain"] } });
    s().clearCovers();
    s().clearTags();
    await settle();
    expect(searches().map((f) => [f.covers, f.tags])).toEqual([
      [[], ["rain"]],
      [[], []],
    ]);
  });

  it("choosing the tags tab loads the tags once; a failure warns and leaves them unloaded", async () => {
    backend({ list_tags: () => Promise.reject(coded("index.database")) });
    s().setRightTab("tags");
    await settle();
    expect([s().rightTab, s().tags, notices()]).toEqual(["tags", null, [["warn", "Could not read the index — details are in the log"]]]);
    backend({ list_tags: () => [{ key: "rain", name: "Rain", count: 2 }] });
    s().setRightTab("tags");
    await settle();
    s().setRightTab("sound");
    s().setRightTab("tags");
    await settle();
    expect(fake.count("list_tags")).toBe(1);
    expect(s().tags).toEqual([{ key: "rain", name: "Rain", count: 2 }]);
  });
});

describe("library covers", () => {
  const library = (id: number, thumbPath: string | null, userPath: string | null = null) => ({
    id,
    name: `L${id}`,
    cover: { thumbPath, userPath },
  });

  it("a cover change marks its URL with the time; a second change gives another mark; data URLs stay", async () => {
    const libraries = [library(1, "/covers/1.webp", "/pics/a.png"), library(2, "data:image/png;base64,AA"), library(3, null)];
    backend({ list_libraries: () => libraries, reset_library_cover: () => null, choose_library_cover: () => true });
    await s().reloadLibraries();
    expect(s().coverUrls).toEqual({ 1: "/covers/1.webp", 2: "data:image/png;base64,AA" });

    await s().chooseLibraryCover(1);
    const chosen = s().coverUrls[1];
    await s().resetLibraryCover(1);
    const reset = s().coverUrls[1];
    expect(chosen).toMatch(/^\/covers\/1\.webp\?v=\d+$/);
    expect(reset).toMatch(/^\/covers\/1\.webp\?v=\d+$/);
    expect(reset).not.toBe(chosen);
    await s().resetLibraryCover(2);
    expect(s().coverUrls[2]).toBe("data:image/png;base64,AA");
  });

  it("a cancelled cover choice reloads nothing; a failed reset shows its error and keeps the URLs", async () => {
    backend({
      list_libraries: () => [library(1, "/covers/1.webp")],
      choose_library_cover: () => false,
      reset_library_cover: () => Promise.reject(coded("index.database")),
    });
    await s().reloadLibraries();
    const before = s().coverUrls;
    await s().chooseLibraryCover(1);
    await s().resetLibraryCover(1);
    expect(fake.count("list_libraries")).toBe(1);
    expect(s().coverUrls).toBe(before);
    expect(notices()).toEqual([["error", "Could not read the index — details are in the log"]]);
  });

  it("pack covers get their picture URLs with the lists", async () => {
    backend({ list_pack_covers: () => [{ id: 9, label: "Rain", count: 3, thumbPath: "/packs/9.webp" }, { id: 10, label: "No picture", count: 1 }] });
    await s().reloadLibraries();
    expect(s().packCoverUrls).toEqual({ 9: "/packs/9.webp" });
  });
});

describe("adding and rescanning libraries", () => {
  it.each([
    ["one started, one queued", [{ path: "/d/Foley", queued: false }, { path: "/d/Rain/", queued: true }], "/d/Foley", "Folder “Rain” is queued"],
    [
      "all queued",
      [
        { path: "/d/Foley", queued: true },
        { path: "/d/Rain", queued: true },
      ],
      null,
      "Queued: Foley, Rain",
    ],
    ["a cancelled choice", [], null, null],
  ])("%s", async (_what, answer, scanning, notice) => {
    backend({ add_library: () => answer });
    await s().addLibrary();
    expect(s().scan).toEqual(scanning === null ? null : { rootPath: scanning, phase: "walk", count: 0, totalEstimate: 0 });
    expect(notices()).toEqual(notice === null ? [] : [["info", notice]]);
  });

  it("a scan that ended before the answer came leaves no scan display behind", async () => {
    let answer: (v: Json) => void = () => {};
    backend({ add_library: () => new Promise((r) => (answer = r)), get_backend_info: () => ({ ipcVersion: 21, startupNotices: [] }) });
    await s().init();
    const adding = s().addLibrary();
    await settle();
    fake.emit("index://done", { rootPath: "/d/Tiny", name: "Tiny", error: null });
    answer([{ path: "/d/Tiny", queued: false }]);
    await adding;
    expect(s().scan).toBeNull();
  });

  it("a rescan shows the library's root with its file count, or tells that it waits", async () => {
    const libraries = [{ id: 1, name: "Foley", rootPath: "/d/Foley", fileCount: 120 }];
    backend({ rescan_library: () => false });
    useStore.setState({ libraries });
    await s().rescanLibrary(1);
    expect(s().scan).toEqual({ rootPath: "/d/Foley", phase: "walk", count: 0, totalEstimate: 120 });
    resetStore();
    backend({ rescan_library: () => true });
    useStore.setState({ libraries });
    await s().rescanLibrary(1);
    expect([s().scan, notices()]).toEqual([null, [["info", "Folder “Foley” is queued"]]]);
  });

  it("a failed removal shows its error and leaves the lists and the filter as they were", async () => {
    backend({ remove_library: () => Promise.reject(coded("app.alreadyScanning")) });
    const libraries = [{ id: 1, name: "Foley" }];
    useStore.setState({ libraries, filter: { ...emptyFilter(), libraries: [1] } });
    await s().removeLibrary(1);
    expect(s().libraries).toBe(libraries);
    expect(s().filter.libraries).toEqual([1]);
    expect([fake.count("list_libraries"), fake.count("search")]).toEqual([0, 0]);
    expect(notices().map(([severity]) => severity)).toEqual(["error"]);
  });
});

describe("reveals", () => {
  it("a failed reveal of a library or a file only warns", async () => {
    backend({ reveal_library: () => Promise.reject(coded("app.diskOffline", { path: "/d/Foley" })), reveal_file: () => Promise.reject(coded("app.noFile")) });
    await s().revealLibrary(1);
    await s().revealFile(5);
    expect(notices().map(([severity]) => severity)).toEqual(["warn", "warn"]);
  });
});

describe("collections", () => {
  const made = { id: 12, name: "Doors", parentId: null, order: 0, itemCount: 0 };

  it.each([
    ["only an outside sound", { category: null, color: null }, [-3], null, null, "Collection created"],
    ["a section and a colour", { category: "Reel 1", color: "#4f8cff" }, [], [12, "Doors", "two lines", "Reel 1", "#4f8cff"], null, "Collection created"],
    ["a catalogued and an outside sound", { category: null, color: null }, [5, -3], null, [5], "In collection “Doors”: +1"],
  ])("created with %s", async (_what, extra, fileIds, update, added, notice) => {
    backend({ create_collection: () => made, update_collection: () => null, add_to_collection: () => 1, list_collections: () => [made] });
    const done = await s().createCollection({ name: " Doors ", note: "two lines", ...extra }, null, fileIds);
    expect(done).toBe(true);
    expect(sent("create_collection")).toEqual([{ name: "Doors", parentId: null, note: "two lines" }]);
    const [id, name, note, category, color] = update ?? [];
    expect(sent("update_collection")).toEqual(update ? [{ id, name, note, category, color }] : []);
    expect(sent("add_to_collection")).toEqual(added ? [{ id: 12, fileIds: added }] : []);
    expect(s().collections).toEqual([made]);
    expect(notices()).toEqual([["success", notice]]);
  });

  it("a failed creation shows its error and keeps the list; a blank name sends nothing", async () => {
    const before = [{ id: 1, name: "Old" }];
    backend({ create_collection: () => Promise.reject(coded("index.database")), list_collections: () => before });
    useStore.setState({ collections: before });
    expect(await s().createCollection({ name: "  ", note: null, category: null, color: null }, null, [])).toBe(false);
    expect(fake.count("create_collection")).toBe(0);
    expect(await s().createCollection({ name: "New", note: null, category: null, color: null }, null, [])).toBe(false);
    expect(s().collections).toEqual(before);
    expect(notices().map(([severity]) => severity)).toEqual(["error"]);
  });

  it("only outside sounds join none and warn; the selected sound's collections reload after a change", async () => {
    backend({ add_to_collection: () => 1, list_collections: () => [made], collections_of_file: () => [12] });
    useStore.setState({ collections: [made], selectedId: 5 });
    await s().addToCollection(12, [-1, -2]);
    expect([fake.count("add_to_collection"), notices()]).toEqual([
      0,
      [["warn", "An outside sound can't join a collection — add its folder as a library first"]],
    ]);
    await s().addToCollection(12, [5]);
    expect(s().fileCollections).toEqual({ fileId: 5, ids: [12] });
    expect(notices().at(-1)).toEqual(["success", "In collection “Doors”: +1"]);
  });

  it("the collections of a sound: none at all asks nothing; an answer for a sound no longer selected is dropped", async () => {
    useStore.setState({ selectedId: 5 });
    await s().loadFileCollections(5);
    expect([fake.count("collections_of_file"), s().fileCollections]).toEqual([0, { fileId: 5, ids: [] }]);
    let answer: (v: Json) => void = () => {};
    backend({ collections_of_file: () => new Promise((r) => (answer = r)) });
    useStore.setState({ collections: [made], fileCollections: null });
    const loading = s().loadFileCollections(5);
    await settle();
    useStore.setState({ selectedId: 6 });
    answer([12]);
    await loading;
    expect(s().fileCollections).toBeNull();
  });

  it("deleting the collection filter clears it and searches; removing from it searches again", async () => {
    backend({ delete_collection: () => true, remove_from_collection: () => 1 });
    useStore.setState({ collections: [made], filter: { ...emptyFilter(), collections: [12] } });
    await s().removeFromCollection(12, [5]);
    await s().deleteCollection(12);
    expect(searches().map((f) => f.collections)).toEqual([[12], []]);
  });
});

describe("outside files", () => {
  const file = (id: number) => ({ id, name: `drop-${-id}`, ext: "wav", folder: "/tmp", relPath: `drop-${-id}.wav`, props: { duration: 48000, sampleRate: 48000, bitDepth: 16, channels: 2, format: "wav" } });

  it("a path that is no sound comes back as a warning; the others open, the list reloads and the first plays", async () => {
    backend({
      ...previewAnswers(),
      get_settings: () => ({}),
      open_external: () => ({ files: [file(-1), file(-2)], problems: [coded("audio.unreadable", { path: "/tmp/notes.txt" })] }),
      list_external: () => [file(-1), file(-2)],
    });
    await s().openExternalPaths(["/tmp/drop-1.wav", "/tmp/notes.txt", "/tmp/drop-2.wav"]);
    expect(sent("open_external")).toEqual([{ paths: ["/tmp/drop-1.wav", "/tmp/notes.txt", "/tmp/drop-2.wav"] }]);
    expect(s().externalFiles).toHaveLength(2);
    expect(s().selectedId).toBe(-1);
    expect(sent("play")).toEqual([{ fileId: -1, fromSample: 0, channels: null }]);
    expect(notices().map(([severity]) => severity)).toEqual(["warn"]);
    expect(notices()[0][1]).toContain("/tmp/notes.txt");
  });
});
