// The catalogue lists (libraries, collections, saved searches, quick filters, folders, covers,
// tags) and the scans that change them: a finished scan or a moved root reloads the lists and
// searches again.
import type { StateCreator } from "zustand";
import { api, errorText } from "../api";
import { t } from "../i18n";
import type { Json, RootChange, ScanDone, ScanProgress, SketchesProgress } from "../types";
import type { AppState } from "./index";
import { notifyCoded } from "./notify";
import { isLatest, nextSeq, type EventSource } from "./shared";

export interface CatalogueState {
  libraries: Json[];
  collections: Json[];
  savedSearches: Json[];
  quickFilters: Json[];
  folders: Json[];
  packCovers: Json[];
  externalFiles: Json[];
  coverUrls: Record<number, string>;
  packCoverUrls: Record<number, string>;
  tags: Json[] | null;
  fileCollections: { fileId: number; ids: number[] } | null;
  scan: { rootPath: string; phase: string; count: number; totalEstimate: number } | null;
  sketches: { count: number; total: number } | null;
  scanQueue: string[];
}

export interface CatalogueSlice extends CatalogueState {
  reloadLibraries: () => Promise<void>;
}

export const catalogueInitial = (): CatalogueState => ({
  libraries: [],
  collections: [],
  savedSearches: [],
  quickFilters: [],
  folders: [],
  packCovers: [],
  externalFiles: [],
  coverUrls: {},
  packCoverUrls: {},
  tags: null,
  fileCollections: null,
  scan: null,
  sketches: null,
  scanQueue: [],
});

export const catalogueEvents: EventSource = (set, get) => {
  const reloadAndSearch = async () => {
    await get().reloadLibraries();
    await get().runSearch();
  };
  return [
    [
      "index://progress",
      (p: ScanProgress) => {
        if (p.phase === "done") set({ scan: null });
        else set({ scan: { rootPath: p.rootPath, phase: p.phase, count: p.count, totalEstimate: p.totalEstimate } });
      },
    ],
    ["index://sketches", (p: SketchesProgress) => set({ sketches: p.running ? { count: p.count, total: p.total } : null })],
    ["index://queue", (p: string[]) => set({ scanQueue: p })],
    [
      "index://done",
      (p: ScanDone) => {
        set({ scan: null });
        if (p.error) {
          notifyCoded(get, p.error, "error");
          return;
        }
        void reloadAndSearch();
      },
    ],
    [
      "library://roots",
      (changes: RootChange[]) => {
        for (const c of changes) {
          if (c.kind === "relocated") get().notify(t("roots.relocated", { name: c.name, path: c.to ?? "" }), "success");
          else get().notify(t("roots.offline", { name: c.name }), "warn");
        }
        void reloadAndSearch();
      },
    ],
  ];
};

export const createCatalogueSlice: StateCreator<AppState, [], [], CatalogueSlice> = (set, get) => ({
  ...catalogueInitial(),

  reloadLibraries: async () => {
    // Two scans ending close together reload twice; the older lists must not land last.
    const seq = nextSeq("libraries");
    try {
      const [libraries, collections, savedSearches, quickFilters] = await Promise.all([
        api.listLibraries(),
        api.listCollections(),
        api.listSavedSearches(),
        api.listQuickFilters(),
      ]);
      if (!isLatest("libraries", seq)) return;
      set({ libraries, collections, savedSearches, quickFilters });
      const [packCovers, tags, folders] = await Promise.all([
        api.listPackCovers(),
        get().tags !== null ? api.listTags() : Promise.resolve(null),
        api.listFolders(get().filter.libraries),
      ]);
      if (!isLatest("libraries", seq)) return;
      set({ packCovers, folders, ...(tags !== null ? { tags } : {}) });
    } catch (e) {
      get().notify(errorText(e), "warn");
    }
  },
});
