// The view kept in the page's address: written a pause after it changes, read back at start-up,
// where the query, the sort and the chosen sound come back and the page says so once.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { FakeBackend, previewAnswers } from "../sim/testing";
import { useTransport } from "../transport/api";
import type { Json } from "../types";
import { defaultSettings, resetStore, useStore } from "./index";
import { KEEP_DELAY_MS, readView, viewFragment } from "./keep";

const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; ++i) await Promise.resolve();
};
const door = (id: number): Json => ({ id, name: `DOOR_${id}`, props: { duration: 48000, sampleRate: 48000, channels: 1 } });
const backend = (rows: Json[]) => {
  const fake = new FakeBackend({
    ...previewAnswers(),
    get_backend_info: () => ({ ipcVersion: 21, startupNotices: [] }),
    get_settings: () => defaultSettings(),
    list_libraries: () => [{ id: 1, rootPath: "/d", fileCount: 3 }],
    search: () => ({ rows, total: rows.length, totalCapped: false, tookMs: 0, expandedTerms: [] }),
  });
  useTransport(fake);
  return fake;
};

beforeEach(() => {
  vi.useFakeTimers();
  resetStore();
  setLanguage("en");
  history.replaceState(null, "", "#");
});
afterEach(() => {
  resetStore();
  useTransport(null);
  vi.useRealTimers();
  history.replaceState(null, "", location.pathname);
});

describe("the kept view", () => {
  it.each([
    ["", null],
    ["#view=", null],
    ["#view=%7B", null],
    ["#other", null],
    [viewFragment({ query: "x", sort: "name", dir: "up" as "asc", row: null }), null],
    [viewFragment({ query: "a/b", sort: "duration", dir: "desc", row: { id: "7" } }), { query: "a/b", sort: "duration", dir: "desc", row: null }],
    [viewFragment({ query: "дверь", sort: "name", dir: "asc", row: door(2) }), { query: "дверь", sort: "name", dir: "asc", row: door(2) }],
  ])("the fragment %j holds %j", (fragment, want) => {
    expect(readView(fragment)).toEqual(want);
  });

  // After the page's process died the page came back empty: no query, no sound, no sort.
  it("is written a pause after the view changes and brings back the query, the sound and the sort", async () => {
    const fake = backend([door(1), door(2), door(3)]);
    await s().init();
    await settle();
    expect(location.hash).toBe("");
    s().setQuery("door");
    s().setSort("duration", "desc");
    s().select(2, { audition: false });
    vi.advanceTimersByTime(KEEP_DELAY_MS - 1);
    expect(location.hash).toBe("");
    vi.advanceTimersByTime(1);
    const kept = location.hash;
    expect(readView(kept)).toMatchObject({ query: "door", sort: "duration", dir: "desc", row: { id: 2 } });

    resetStore();
    history.replaceState(null, "", kept);
    fake.calls.length = 0;
    await s().init();
    await settle();
    expect(fake.calls.find((c) => c.name === "search")?.args.request).toMatchObject({ filter: { query: "door" }, sort: "duration", dir: "desc" });
    expect([s().filter.query, s().sort, s().dir, s().selectedId]).toEqual(["door", "duration", "desc", 2]);
    expect(s().selectedRow).toEqual(door(2));
    expect(s().notifications.filter((n) => n.severity === "info").map((n) => n.text)).toEqual(["The window's page stopped and was restarted; the query, the sound and the sort are back"]);
  });

  it("brings back a sound the first page of results does not list", async () => {
    backend([door(1)]);
    history.replaceState(null, "", viewFragment({ query: "", sort: "relevance", dir: "asc", row: door(9) }));
    await s().init();
    await settle();
    vi.runOnlyPendingTimers();
    expect([s().selectedId, s().selectedRow]).toEqual([9, door(9)]);
  });

  it("says nothing at a start without a kept view", async () => {
    backend([door(1)]);
    await s().init();
    await settle();
    expect(s().notifications.filter((n) => n.severity === "info")).toEqual([]);
  });
});
