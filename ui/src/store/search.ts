// The search: the filter and the sort, a search shortly after the last key, the results a page
// at a time, the filter toggles, saved searches and the results table's columns; and the
// rendered rows' previews warmed ahead of a click.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import { keyed } from "../i18n";
import { emptyFilter } from "../model/filters";
import type { FilterSet, Json } from "../types";
import type { AppState } from "./index";
import { followResults, stopAutoSelect } from "./selection";
import { field, isCancelled, isLatest, latestSeq, nextSeq, rowById, stopTimer } from "./shared";

export const PAGE_SIZE = 200;
export const SEARCH_DEBOUNCE_MS = 80;
export const WARM_DELAY_MS = 200;

export interface SearchState {
  filter: FilterSet;
  sort: string;
  dir: "asc" | "desc";
  rows: Json[];
  total: number;
  totalCapped: boolean;
  tookMs: number;
  expandedTerms: Json[];
  hasMore: boolean;
  searching: boolean;
  loadingMore: boolean;
  saveSearchSeq: number;
}

export interface SearchSlice extends SearchState {
  runSearch: () => Promise<void>;
  setQuery: (text: string) => void;
  loadMore: () => Promise<void>;
  setSort: (sort: string, dir: "asc" | "desc") => void;
  clickSort: (sort: string) => void;
  setVisibleRows: (ids: number[]) => void;
  setStarredFilter: (on: boolean) => void;
  setNoClipping: (on: boolean) => void;
  toggleQuickFilter: (id: number) => void;
  addPairFromExpansion: (term: string, variants: string[]) => Promise<void>;
  requestSaveSearch: () => void;
  saveSearchAs: (name: string, filter: FilterSet) => Promise<void>;
  setColumns: (columns: Json[], save?: boolean) => void;
}

export const searchInitial = (): SearchState => ({
  filter: emptyFilter(),
  sort: "relevance",
  dir: "asc",
  rows: [],
  total: 0,
  totalCapped: false,
  tookMs: 0,
  expandedTerms: [],
  hasMore: false,
  searching: false,
  loadingMore: false,
  saveSearchSeq: 0,
});

let searchTimer: ReturnType<typeof setTimeout> | null = null;
let warmTimer: ReturnType<typeof setTimeout> | null = null;
let pendingWarm: number[] = [];
let warmedIds: number[] = [];
// When the query last changed by a keystroke.
let lastKeyAt = 0;

export function resetSearch(): void {
  searchTimer = stopTimer(searchTimer);
  warmTimer = stopTimer(warmTimer);
  pendingWarm = [];
  warmedIds = [];
  lastKeyAt = 0;
}

export const createSearchSlice: StateCreator<AppState, [], [], SearchSlice> = (set, get) => ({
  ...searchInitial(),

  runSearch: async () => {
    searchTimer = stopTimer(searchTimer);
    const seq = nextSeq("search");
    const { filter, sort, dir } = get();
    set({ searching: true });
    try {
      const r = await api.search({ filter, sort, dir, limit: PAGE_SIZE, offset: 0 });
      if (!isLatest("search", seq)) return;
      set({
        rows: r.rows,
        total: r.total,
        totalCapped: r.totalCapped,
        tookMs: r.tookMs,
        expandedTerms: r.expandedTerms,
        hasMore: r.rows.length >= PAGE_SIZE,
        searching: false,
        loadingMore: false,
      });
      followResults(set, get, r.rows, lastKeyAt);
    } catch (e) {
      if (!isLatest("search", seq)) return;
      set({ searching: false });
      if (!isCancelled(e)) get().notify(errorMessage(e), "error");
    }
  },

  setQuery: (text) => {
    searchTimer = stopTimer(searchTimer);
    stopAutoSelect();
    lastKeyAt = Date.now();
    set((s) => ({ filter: { ...s.filter, query: text } }));
    searchTimer = setTimeout(() => {
      searchTimer = null;
      void get().runSearch();
    }, SEARCH_DEBOUNCE_MS);
  },

  loadMore: async () => {
    const s = get();
    if (!s.hasMore || s.searching || s.loadingMore) return;
    const seq = latestSeq("search");
    // An overtaken page load that ends late must not end a newer one's load.
    const page = nextSeq("page");
    const endLoad = () => {
      if (isLatest("page", page)) set({ loadingMore: false });
    };
    set({ loadingMore: true });
    try {
      const r = await api.search({ filter: s.filter, sort: s.sort, dir: s.dir, limit: PAGE_SIZE, offset: s.rows.length });
      if (!isLatest("search", seq)) {
        endLoad();
        return;
      }
      set((now) => ({
        rows: [...now.rows, ...r.rows],
        total: Math.max(now.total, r.total),
        totalCapped: r.totalCapped,
        hasMore: r.rows.length >= PAGE_SIZE,
        loadingMore: false,
      }));
    } catch (e) {
      if (!isLatest("search", seq) || isCancelled(e)) {
        endLoad();
        return;
      }
      set({ loadingMore: false, hasMore: false });
      get().notify(errorMessage(e), "warn");
    }
  },

  setSort: (sort, dir) => {
    set({ sort, dir });
    void get().runSearch();
  },

  clickSort: (sort) => {
    const s = get();
    if (s.sort !== sort) s.setSort(sort, "asc");
    else if (s.dir === "asc") s.setSort(sort, "desc");
    else s.setSort("relevance", "asc");
  },

  setVisibleRows: (ids) => {
    const s = get();
    const wanted = ids.filter((id) => {
      const row = rowById(s.rows, id);
      return row !== undefined && field(row, "props") && field(row, "offline") !== true;
    });
    const same = (a: number[], b: number[]) => a.length === b.length && a.every((v, i) => v === b[i]);
    if (same(wanted, pendingWarm)) return;
    pendingWarm = wanted;
    warmTimer = stopTimer(warmTimer);
    warmTimer = setTimeout(() => {
      warmTimer = null;
      if (pendingWarm.length === 0 || same(pendingWarm, warmedIds)) return;
      warmedIds = pendingWarm;
      api.warmPreviews(pendingWarm).catch(() => {});
    }, WARM_DELAY_MS);
  },

  setStarredFilter: (on) => {
    set((s) => ({ filter: { ...s.filter, starred: on } }));
    void get().runSearch();
  },

  setNoClipping: (on) => {
    set((s) => ({ filter: { ...s.filter, noClipping: on } }));
    void get().runSearch();
  },

  toggleQuickFilter: (id) => {
    set((s) => {
      const has = s.filter.quickFilters.includes(id);
      const quickFilters = has ? s.filter.quickFilters.filter((q) => q !== id) : [...s.filter.quickFilters, id];
      return { filter: { ...s.filter, quickFilters } };
    });
    void get().runSearch();
  },

  addPairFromExpansion: async (term, variants) => {
    const english = variants.join(", ");
    try {
      await api.glossarySet(term, english, null);
      get().notify(keyed("search.pairAdded", { term, english }), "success");
      await get().runSearch();
    } catch (e) {
      get().notify(errorMessage(e), "error");
    }
  },

  requestSaveSearch: () => set((s) => ({ saveSearchSeq: s.saveSearchSeq + 1 })),

  saveSearchAs: async (name, filter) => {
    const chosen = name.trim() || filter.query.trim() || "—";
    try {
      await api.createSavedSearch(chosen, filter, null, null);
      const savedSearches = await api.listSavedSearches();
      set({ savedSearches });
      get().notify(keyed("library.searchSaved"), "success");
    } catch (e) {
      get().notify(errorMessage(e), "error");
    }
  },

  setColumns: (columns, save = true) => get().updateSettings({ columns }, save),
});
