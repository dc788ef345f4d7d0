// Which dialogs are open (settings, history, glossary), and what the history dialog does to the
// search: a past search repeated, saved, and its star that saves or unsaves it.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import { emptyFilter } from "../model/filters";
import type { FilterSet, Json } from "../types";
import { loadFolders } from "./catalogue";
import type { AppState } from "./index";
import { rowId } from "./shared";

export interface DialogsState {
  settingsOpen: boolean;
  historyOpen: boolean;
  glossaryOpen: boolean;
  // History entry id (as text) to the saved search its star made.
  historyStars: Record<string, number>;
}

export interface DialogsSlice extends DialogsState {
  openSettings: (open: boolean) => void;
  openGlossary: (open: boolean) => void;
  openHistory: (open: boolean) => void;
  repeatSearch: (filter: FilterSet) => Promise<void>;
  // The saved search's record, or null (with an error shown) when it could not be saved.
  saveSearch: (filter: FilterSet) => Promise<Json | null>;
  // Whether the entry's search is saved afterwards.
  toggleHistoryStar: (entryId: number, filter: FilterSet) => Promise<boolean>;
}

export const dialogsInitial = (): DialogsState => ({
  settingsOpen: false,
  historyOpen: false,
  glossaryOpen: false,
  historyStars: {},
});

// A filter from the history with every key a search needs, whatever an older record lacked.
const wholeFilter = (filter: FilterSet): FilterSet => ({ ...emptyFilter(), ...filter });

export const createDialogsSlice: StateCreator<AppState, [], [], DialogsSlice> = (set, get) => {
  const forget = (key: string) =>
    set((s) => {
      const { [key]: _, ...rest } = s.historyStars;
      return { historyStars: rest };
    });

  return {
    ...dialogsInitial(),

    openSettings: (open) => set({ settingsOpen: open }),
    openGlossary: (open) => set({ glossaryOpen: open }),
    openHistory: (open) => set({ historyOpen: open }),

    repeatSearch: async (filter) => {
      const next = wholeFilter(filter);
      set({ filter: next });
      await loadFolders(set, get, next.libraries);
      await get().runSearch();
    },

    saveSearch: async (filter) => {
      const name = filter.query.trim() || "—";
      try {
        const saved = await api.createSavedSearch(name, wholeFilter(filter), null, null);
        try {
          set({ savedSearches: await api.listSavedSearches() });
        } catch (e) {
          get().notify(errorMessage(e), "warn");
        }
        return saved;
      } catch (e) {
        get().notify(errorMessage(e), "error");
        return null;
      }
    },

    toggleHistoryStar: async (entryId, filter) => {
      const key = String(entryId);
      const remembered = get().historyStars[key];
      const exists = remembered !== undefined && get().savedSearches.some((r) => rowId(r) === remembered);
      if (exists) {
        try {
          await api.deleteSavedSearch(remembered);
        } catch (e) {
          get().notify(errorMessage(e), "error");
          return true;
        }
        forget(key);
        const s = get();
        if (s.filter.savedSearches.includes(remembered))
          set({ filter: { ...s.filter, savedSearches: s.filter.savedSearches.filter((x) => x !== remembered) } });
        try {
          set({ savedSearches: await api.listSavedSearches() });
        } catch (e) {
          get().notify(errorMessage(e), "warn");
        }
        return false;
      }
      const saved = await get().saveSearch(filter);
      const id = saved === null ? null : rowId(saved);
      if (id === null) {
        forget(key);
        return false;
      }
      set((s) => ({ historyStars: { ...s.historyStars, [key]: id } }));
      return true;
    },
  };
};
