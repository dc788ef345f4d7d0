import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../transport/api";
import { setLanguage } from "../i18n";
import { FakeBackend } from "../sim/testing";
import type { Settings } from "../types";
import { defaultSettings, emptyFilter, resetStore, useStore } from "./index";

const s = () => useStore.getState();
const coded = (code: string) => JSON.stringify({ code, params: {} });
const flush = async () => {
  for (let i = 0; i < 10; ++i) await Promise.resolve();
};

// A promise whose end the test decides.
function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

beforeEach(() => {
  resetStore();
  setLanguage("en");
});
afterEach(() => useTransport(null));

describe("saving the settings", () => {
  it("two quick saves whose first answer arrives last leave the second", async () => {
    const answers = [later<Settings>(), later<Settings>()];
    let n = 0;
    useTransport(new FakeBackend({ save_settings: () => answers[n++].promise }));
    const first = s().updateSettings({ historyDays: 7 });
    const second = s().updateSettings({ historyDays: 9 });
    expect(s().settings.historyDays).toBe(9);
    answers[1].resolve({ ...defaultSettings(), historyDays: 9, cacheLimitGb: 2 });
    await second;
    answers[0].resolve({ ...defaultSettings(), historyDays: 7 });
    await first;
    expect([s().settings.historyDays, s().settings.cacheLimitGb]).toEqual([9, 2]);
  });

  it("keeps the sanitised answer of the newest save and sends the whole record", async () => {
    const fake = new FakeBackend({ save_settings: (a) => ({ ...(a.settings as Settings), historyDays: 365 }) });
    useTransport(fake);
    await s().updateSettings({ historyDays: 400 });
    expect(s().settings.historyDays).toBe(365);
    expect(fake.calls[0].args.settings).toEqual({ ...defaultSettings(), historyDays: 400 });
  });

  it("a failed save restores the get_settings answer and shows the failure as an error", async () => {
    const stored = { ...defaultSettings(), historyDays: 12 };
    useTransport(
      new FakeBackend({
        save_settings: () => Promise.reject(coded("app.settingsNotSaved")),
        get_settings: () => stored,
      }),
    );
    await s().updateSettings({ historyDays: 3 });
    expect(s().settings).toEqual(stored);
    expect(s().message?.severity).toBe("error");
  });

  it("a failed save overtaken by a newer one restores nothing", async () => {
    const failing = later<Settings>();
    let n = 0;
    const fake = new FakeBackend({
      save_settings: (a) => (n++ === 0 ? failing.promise : a.settings),
      get_settings: () => defaultSettings(),
    });
    useTransport(fake);
    const first = s().updateSettings({ historyDays: 3 });
    await s().updateSettings({ historyDays: 4 });
    failing.reject(coded("app.settingsNotSaved"));
    await first;
    expect(s().settings.historyDays).toBe(4);
    expect(fake.count("get_settings")).toBe(0);
    expect(s().message).toBeNull();
  });

  it("a switch between views with and without spectrogram empties the window cache", async () => {
    useTransport(new FakeBackend({ save_settings: (a) => a.settings }));
    useStore.setState({ levels: [{} as never], detail: {} as never });
    await s().updateSettings({ previewMode: "wave" });
    expect([s().detail, s().levels]).toEqual([null, []]);
  });
});

describe("the history's searches", () => {
  const filter = { ...emptyFilter("  rain "), libraries: [2] };

  it("repeating one replaces the filter, reloads the folders and searches", async () => {
    const fake = new FakeBackend({ list_folders: () => [{ path: "Rain" }], search: () => ({ rows: [], total: 0, totalCapped: false, tookMs: 1, expandedTerms: [] }) });
    useTransport(fake);
    await s().repeatSearch(filter);
    expect(s().filter).toEqual(filter);
    expect(fake.calls.map((c) => c.name)).toEqual(["list_folders", "search"]);
    expect(s().folders).toEqual([{ path: "Rain" }]);
  });

  it("the star saves under the trimmed query, then unsaves while the saved search exists", async () => {
    let saved: Array<{ id: number; name: string }> = [];
    const fake = new FakeBackend({
      create_saved_search: (a) => {
        const made = { id: 7, name: a.name as string };
        saved = [made];
        return made;
      },
      delete_saved_search: () => ((saved = []), true),
      list_saved_searches: () => saved,
    });
    useTransport(fake);
    expect(await s().toggleHistoryStar(31, filter)).toBe(true);
    expect(fake.calls.find((c) => c.name === "create_saved_search")?.args).toMatchObject({ name: "rain", note: null, category: null });
    expect(s().historyStars).toEqual({ "31": 7 });
    expect(await s().toggleHistoryStar(31, filter)).toBe(false);
    expect(fake.calls.find((c) => c.name === "delete_saved_search")?.args).toEqual({ id: 7 });
    expect(s().historyStars).toEqual({});
  });

  it("a remembered search deleted elsewhere is saved again; a failed save forgets and shows an error", async () => {
    let fail = false;
    const fake = new FakeBackend({
      create_saved_search: () => (fail ? Promise.reject(coded("app.internal")) : { id: 9, name: "—" }),
      list_saved_searches: () => [],
    });
    useTransport(fake);
    useStore.setState({ historyStars: { "5": 3 }, savedSearches: [] });
    expect(await s().toggleHistoryStar(5, emptyFilter())).toBe(true);
    expect(fake.calls.find((c) => c.name === "create_saved_search")?.args.name).toBe("—");
    expect(s().historyStars).toEqual({ "5": 9 });
    fail = true;
    useStore.setState({ savedSearches: [] });
    expect(await s().toggleHistoryStar(5, emptyFilter())).toBe(false);
    expect(s().historyStars).toEqual({});
    expect(s().message?.severity).toBe("error");
    await flush();
  });
});
