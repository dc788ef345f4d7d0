// The catalogue lists (libraries, collections, saved searches, quick filters, folders, covers,
// tags, outside files), what the sidebar and the right panel do with them, and the scans that
// change them: a finished scan or a moved root reloads the lists and searches again.
//
// A library or collection action that fails shows its error and changes no list; the lists are
// only ever replaced by what the backend answers after the change.
import type { StateCreator } from "zustand";
import { api, assetUrl, errorMessage } from "../transport/api";
import { keyed } from "../i18n";
import { pickIn } from "../model/filters";
import { asRow } from "../model/rows";
import type { FilterSet, Json, RootChange, ScanDone, ScanProgress, SketchesProgress } from "../types";
import type { AppState } from "./index";
import { notifyCoded } from "./notify";
import { isLatest, nextSeq, rowId, type EventSource, type GetState, type SetState } from "./shared";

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
  // A library's first scan has ended and its sounds are being listed.
  firstScanEnding: boolean;
}

// What the collection dialog gives: blank texts already turned into null.
export interface CollectionData {
  name: string;
  note: string | null;
  category: string | null;
  color: string | null;
}

export const COLLECTION_COLORS = ["#14c8b4", "#4f8cff", "#a970ff", "#ff6fae", "#ff8a3d", "#f2c94c", "#6fcf6f", "#9aa4b2"];

export type RightTab = "sound" | "covers" | "tags";

export interface CatalogueSlice extends CatalogueState {
  reloadLibraries: () => Promise<void>;
  addLibrary: () => Promise<void>;
  rescanLibrary: (id: number) => Promise<void>;
  removeLibrary: (id: number) => Promise<void>;
  renameLibrary: (id: number, name: string) => Promise<void>;
  chooseLibraryCover: (id: number) => Promise<void>;
  resetLibraryCover: (id: number) => Promise<void>;
  revealLibrary: (id: number) => Promise<void>;
  toggleLibrary: (id: number, additive: boolean) => void;
  toggleFolder: (path: string, additive: boolean) => void;
  setCollection: (id: number | null) => void;
  // Each answers whether the change was made, so a dialog knows to close.
  createCollection: (data: CollectionData, parentId: number | null, fileIds: number[]) => Promise<boolean>;
  updateCollection: (id: number, data: CollectionData) => Promise<boolean>;
  deleteCollection: (id: number) => Promise<void>;
  addToCollection: (id: number, fileIds: number[]) => Promise<void>;
  removeFromCollection: (id: number, fileIds: number[]) => Promise<void>;
  loadFileCollections: (fileId: number) => Promise<void>;
  toggleSavedSearch: (id: number) => void;
  clearSavedSearches: () => void;
  renameSavedSearch: (id: number, name: string) => Promise<void>;
  deleteSavedSearch: (id: number) => Promise<void>;
  chooseExternal: () => Promise<void>;
  openExternalPaths: (paths: string[]) => Promise<void>;
  setRightTab: (tab: RightTab) => void;
  loadTags: () => Promise<void>;
  toggleCover: (id: number, additive: boolean) => void;
  clearCovers: () => void;
  toggleTag: (key: string, additive: boolean) => void;
  clearTags: () => void;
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
  firstScanEnding: false,
});

// Whether a scan of this root is its library's first: the lists name no sound of it yet.
const firstScanOf = (libraries: Json[], rootPath: string) =>
  !libraries.map(asRow).some((l) => l.rootPath === rootPath && typeof l.fileCount === "number" && l.fileCount > 0);

// Whether the list waits for a library's first sounds rather than having found nothing: its
// first scan runs, or has just ended and the search that lists them has not answered.
export const waitsForFirstSounds = (s: Pick<CatalogueState, "scan" | "libraries" | "firstScanEnding">): boolean =>
  s.firstScanEnding || (s.scan !== null && firstScanOf(s.libraries, s.scan.rootPath));

// When each library's cover last changed here: its picture URL carries the time, so the webview
// loads the new picture instead of the one it cached under the same path.
const coverChanged = new Map<number, number>();
// Folder lists come from reloads and from library clicks; only the newest may land.
let foldersAsked = 0;
// Scan events seen: a scan display started from a command's answer must not replace what the
// scan's own events already told (a small folder can be done before the answer arrives).
let scanEvents = 0;

export function resetCatalogue(): void {
  coverChanged.clear();
  foldersAsked = 0;
  scanEvents = 0;
}

// A picture's URL, or null when none can be made (the picture is then left out).
function pictureUrl(path: Json | undefined): string | null {
  if (typeof path !== "string" || path === "") return null;
  try {
    return assetUrl(path);
  } catch {
    return null;
  }
}

export function libraryCoverUrls(libraries: Json[]): Record<number, string> {
  const out: Record<number, string> = {};
  for (const l of libraries.map(asRow)) {
    if (typeof l.id !== "number") continue;
    const url = pictureUrl(asRow(l.cover ?? null).thumbPath);
    if (url === null) continue;
    const changed = coverChanged.get(l.id);
    out[l.id] = changed === undefined || url.startsWith("data:") ? url : `${url}?v=${changed}`;
  }
  return out;
}

export function packCoverUrls(covers: Json[]): Record<number, string> {
  const out: Record<number, string> = {};
  for (const c of covers.map(asRow)) {
    const url = typeof c.id === "number" ? pictureUrl(c.thumbPath) : null;
    if (url !== null) out[c.id as number] = url;
  }
  return out;
}

const lastComponent = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;
const numbers = (answer: Json): number[] => (Array.isArray(answer) ? answer.filter((v): v is number => typeof v === "number") : []);
const byId = (list: Json[], id: number) => list.map(asRow).find((r) => r.id === id);
const nameOf = (list: Json[], id: number) => String(byId(list, id)?.name ?? "");

export const catalogueEvents: EventSource = (set, get) => {
  const reloadAndSearch = async () => {
    await get().reloadLibraries();
    await get().runSearch();
  };
  const firstEnding = (rootPath: string) => get().firstScanEnding || firstScanOf(get().libraries, rootPath);
  return [
    [
      "index://progress",
      (p: ScanProgress) => {
        ++scanEvents;
        if (p.phase === "done") set({ scan: null, firstScanEnding: firstEnding(p.rootPath) });
        else set({ scan: { rootPath: p.rootPath, phase: p.phase, count: p.count, totalEstimate: p.totalEstimate } });
      },
    ],
    ["index://sketches", (p: SketchesProgress) => set({ sketches: p.running ? { count: p.count, total: p.total } : null })],
    ["index://queue", (p: string[]) => set({ scanQueue: p })],
    [
      "index://done",
      (p: ScanDone) => {
        ++scanEvents;
        if (p.error) {
          set({ scan: null, firstScanEnding: false });
          notifyCoded(get, p.error, "error");
          return;
        }
        set({ scan: null, firstScanEnding: firstEnding(p.rootPath) });
        void reloadAndSearch().finally(() => set({ firstScanEnding: false }));
      },
    ],
    [
      "library://roots",
      (changes: RootChange[]) => {
        for (const c of changes) {
          if (c.kind === "relocated") get().notify(keyed("roots.relocated", { name: c.name, path: c.to ?? "" }), "success");
          else get().notify(keyed("roots.offline", { name: c.name }), "warn");
        }
        void reloadAndSearch();
      },
    ],
  ];
};

// The folders of the chosen libraries; a failure keeps the tree it had.
export async function loadFolders(set: SetState, get: GetState, libraryIds: number[]): Promise<void> {
  const asked = ++foldersAsked;
  try {
    const folders = await api.listFolders(libraryIds);
    if (asked === foldersAsked) set({ folders });
  } catch (e) {
    get().notify(errorMessage(e), "warn");
  }
}

export const createCatalogueSlice: StateCreator<AppState, [], [], CatalogueSlice> = (set, get) => {
  const fail = (e: unknown) => get().notify(errorMessage(e), "error");
  const warn = (e: unknown) => get().notify(errorMessage(e), "warn");
  const filterWith = (patch: Partial<FilterSet>) => set((s) => ({ filter: { ...s.filter, ...patch } }));
  const search = () => void get().runSearch();

  // The collections again, and the selected catalogued sound's place in them.
  const reloadCollections = async () => {
    try {
      set({ collections: await api.listCollections() });
    } catch (e) {
      warn(e);
      return;
    }
    const selected = get().selectedId;
    if (selected !== null && selected > 0) await get().loadFileCollections(selected);
  };

  const reloadSavedSearches = async () => {
    try {
      set({ savedSearches: await api.listSavedSearches() });
    } catch (e) {
      warn(e);
    }
  };

  const startScanDisplay = (seenBefore: number, rootPath: string, totalEstimate: number) => {
    if (scanEvents === seenBefore) set({ scan: { rootPath, phase: "walk", count: 0, totalEstimate } });
  };

  // A cover changed: the time goes into its URL, then the lists (with the new thumbnail) reload.
  const coverChangedNow = (id: number) => {
    coverChanged.set(id, Math.max(Date.now(), (coverChanged.get(id) ?? 0) + 1));
    return get().reloadLibraries();
  };

  // The answer of opening outside files: problems shown, the list again, the first one heard.
  const opened = async (answer: Json) => {
    const r = asRow(answer);
    const files = Array.isArray(r.files) ? r.files : [];
    for (const p of Array.isArray(r.problems) ? r.problems : []) if (typeof p === "string") notifyCoded(get, p, "warn");
    try {
      set({ externalFiles: await api.listExternal() });
    } catch (e) {
      warn(e);
    }
    if (files.length > 0) get().openFile(files[0], { audition: true });
  };

  return {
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
        set({ libraries, collections, savedSearches, quickFilters, coverUrls: libraryCoverUrls(libraries) });
        const asked = ++foldersAsked;
        const [packCovers, tags, folders] = await Promise.all([
          api.listPackCovers(),
          get().tags !== null ? api.listTags() : Promise.resolve(null),
          api.listFolders(get().filter.libraries),
        ]);
        if (!isLatest("libraries", seq)) return;
        set({
          packCovers,
          packCoverUrls: packCoverUrls(packCovers),
          ...(asked === foldersAsked ? { folders } : {}),
          ...(tags !== null ? { tags } : {}),
        });
      } catch (e) {
        warn(e);
      }
    },

    addLibrary: async () => {
      const seen = scanEvents;
      let answer: Json;
      try {
        answer = await api.addLibrary();
      } catch (e) {
        fail(e);
        return;
      }
      const added = (Array.isArray(answer) ? answer : []).map(asRow).filter((a) => typeof a.path === "string");
      const first = added.find((a) => a.queued !== true);
      if (first) startScanDisplay(seen, first.path as string, 0);
      const queued = added.filter((a) => a.queued === true).map((a) => lastComponent(a.path as string));
      if (queued.length === 1) get().notify(keyed("scan.queued", { name: queued[0] }), "info");
      else if (queued.length > 1) get().notify(keyed("scan.queuedMany", { names: queued.join(", ") }), "info");
    },

    rescanLibrary: async (id) => {
      const library = byId(get().libraries, id);
      const seen = scanEvents;
      try {
        const queued = await api.rescanLibrary(id);
        if (queued === true) get().notify(keyed("scan.queued", { name: String(library?.name ?? "") }), "info");
        else
          startScanDisplay(
            seen,
            String(library?.rootPath ?? ""),
            typeof library?.fileCount === "number" ? library.fileCount : 0,
          );
      } catch (e) {
        fail(e);
      }
    },

    removeLibrary: async (id) => {
      try {
        await api.removeLibrary(id);
      } catch (e) {
        fail(e);
        return;
      }
      filterWith({ libraries: get().filter.libraries.filter((l) => l !== id) });
      await get().reloadLibraries();
      await get().runSearch();
    },

    renameLibrary: async (id, name) => {
      const trimmed = name.trim();
      if (trimmed === "" || trimmed === nameOf(get().libraries, id)) return;
      try {
        await api.renameLibrary(id, trimmed);
      } catch (e) {
        fail(e);
        return;
      }
      await get().reloadLibraries();
      await get().runSearch();
    },

    chooseLibraryCover: async (id) => {
      try {
        if ((await api.chooseLibraryCover(id)) === false) return;
      } catch (e) {
        fail(e);
        return;
      }
      await coverChangedNow(id);
    },

    resetLibraryCover: async (id) => {
      try {
        await api.resetLibraryCover(id);
      } catch (e) {
        fail(e);
        return;
      }
      await coverChangedNow(id);
    },

    revealLibrary: async (id) => {
      try {
        await api.revealLibrary(id);
      } catch (e) {
        warn(e);
      }
    },

    toggleLibrary: (id, additive) => {
      const libraries = pickIn(get().filter.libraries, id, additive);
      filterWith({ libraries, folders: [] });
      void loadFolders(set, get, libraries);
      search();
    },

    toggleFolder: (path, additive) => {
      filterWith({ folders: pickIn(get().filter.folders, path, additive) });
      search();
    },

    setCollection: (id) => {
      const now = get().filter.collections;
      filterWith({ collections: id === null || now.includes(id) ? [] : [id] });
      search();
    },

    createCollection: async (data, parentId, fileIds) => {
      const name = data.name.trim();
      if (name === "") return false;
      const sounds = fileIds.filter((id) => id > 0);
      let added: Json = null;
      try {
        const created = await api.createCollection(name, parentId, data.note);
        const id = rowId(created);
        if (id === null) throw new Error('{"code":"app.internal","params":{}}');
        if (data.category !== null || data.color !== null)
          await api.updateCollection(id, name, data.note, data.category, data.color);
        if (sounds.length > 0) added = await api.addToCollection(id, sounds);
      } catch (e) {
        fail(e);
        // A part may have been made before the failure: the list shows what is there now.
        await reloadCollections();
        return false;
      }
      await reloadCollections();
      if (sounds.length > 0)
        get().notify(keyed("library.addedTo", { name, count: typeof added === "number" ? added : sounds.length }), "success");
      else get().notify(keyed("library.collectionCreated"), "success");
      return true;
    },

    updateCollection: async (id, data) => {
      const name = data.name.trim();
      if (name === "") return false;
      try {
        await api.updateCollection(id, name, data.note, data.category, data.color);
      } catch (e) {
        fail(e);
        return false;
      }
      await reloadCollections();
      return true;
    },

    deleteCollection: async (id) => {
      try {
        await api.deleteCollection(id);
      } catch (e) {
        fail(e);
        return;
      }
      await reloadCollections();
      if (get().filter.collections.includes(id)) {
        filterWith({ collections: get().filter.collections.filter((c) => c !== id) });
        await get().runSearch();
      }
    },

    addToCollection: async (id, fileIds) => {
      const sounds = fileIds.filter((f) => f > 0);
      if (sounds.length === 0) {
        get().notify(keyed("library.externalNoCollection"), "warn");
        return;
      }
      let added: Json;
      try {
        added = await api.addToCollection(id, sounds);
      } catch (e) {
        fail(e);
        return;
      }
      const name = nameOf(get().collections, id);
      await reloadCollections();
      get().notify(keyed("library.addedTo", { name, count: typeof added === "number" ? added : sounds.length }), "success");
    },

    removeFromCollection: async (id, fileIds) => {
      try {
        await api.removeFromCollection(id, fileIds);
      } catch (e) {
        fail(e);
        return;
      }
      await reloadCollections();
      if (get().filter.collections.includes(id)) await get().runSearch();
    },

    loadFileCollections: async (fileId) => {
      if (get().collections.length === 0) {
        set({ fileCollections: { fileId, ids: [] } });
        return;
      }
      let ids: number[];
      try {
        ids = numbers(await api.collectionsOfFile(fileId));
      } catch {
        ids = [];
      }
      if (get().selectedId === fileId) set({ fileCollections: { fileId, ids } });
    },

    toggleSavedSearch: (id) => {
      const now = get().filter.savedSearches;
      filterWith({ savedSearches: now.includes(id) ? now.filter((x) => x !== id) : [...now, id] });
      search();
    },

    clearSavedSearches: () => {
      if (get().filter.savedSearches.length === 0) return;
      filterWith({ savedSearches: [] });
      search();
    },

    renameSavedSearch: async (id, name) => {
      const saved = byId(get().savedSearches, id);
      const trimmed = name.trim();
      if (!saved || trimmed === "" || trimmed === String(saved.name ?? "")) return;
      try {
        await api.updateSavedSearch({ ...saved, name: trimmed });
      } catch (e) {
        fail(e);
        return;
      }
      await reloadSavedSearches();
    },

    deleteSavedSearch: async (id) => {
      try {
        await api.deleteSavedSearch(id);
      } catch (e) {
        fail(e);
        return;
      }
      filterWith({ savedSearches: get().filter.savedSearches.filter((x) => x !== id) });
      await reloadSavedSearches();
      await get().runSearch();
    },

    chooseExternal: async () => {
      let answer: Json;
      try {
        answer = await api.chooseExternal();
      } catch (e) {
        fail(e);
        return;
      }
      await opened(answer);
    },

    openExternalPaths: async (paths) => {
      if (paths.length === 0) return;
      let answer: Json;
      try {
        answer = await api.openExternal(paths);
      } catch (e) {
        fail(e);
        return;
      }
      await opened(answer);
    },

    setRightTab: (tab) => {
      set({ rightTab: tab });
      if (tab === "tags" && get().tags === null) void get().loadTags();
    },

    loadTags: async () => {
      try {
        set({ tags: await api.listTags() });
      } catch (e) {
        warn(e);
      }
    },

    toggleCover: (id, additive) => {
      filterWith({ covers: pickIn(get().filter.covers, id, additive) });
      search();
    },

    clearCovers: () => {
      if (get().filter.covers.length === 0) return;
      filterWith({ covers: [] });
      search();
    },

    toggleTag: (key, additive) => {
      filterWith({ tags: pickIn(get().filter.tags, key, additive) });
      search();
    },

    clearTags: () => {
      if (get().filter.tags.length === 0) return;
      filterWith({ tags: [] });
      search();
    },
  };
};
