// Start-up: the backend's version and whether it is simulated, the contract check, the
// subscriptions to every slice's native events, then the first lists, settings and search.
import type { StateCreator } from "zustand";
import { api, CONTRACT_VERSION, errorMessage, outsideWebview, subscribe } from "../transport/api";
import type { BackendInfo, DesktopOffer } from "../types";
import { HEARD_WINDOW_MS } from "./audition";
import { libraryCoverUrls, packCoverUrls } from "./catalogue";
import type { AppState } from "./index";
import { keyed } from "../i18n";
import { keepView, loadedView } from "./keep";
import { notifyCoded } from "./notify";
import { isLatest, nextSeq, rowById, rowId, type EventSource } from "./shared";
import { watchVisibility } from "./workstation";

// Whether the desktop has a file manager to show files and folders in, and a program for the
// sound settings: a button that hands over to one shows only when it will open something.
export const hasFileManager = (s: { backend: BackendInfo | null }): boolean => s.backend?.desktop?.fileManager !== false;
export const hasSoundSettings = (s: { backend: BackendInfo | null }): boolean => s.backend?.desktop?.soundSettings !== false;

// The desktop's programs once their search has ended; an answer that still says "searching"
// never replaces one that has ended.
const withDesktop = (backend: BackendInfo | null, desktop: DesktopOffer | null | undefined): BackendInfo | null =>
  backend && desktop && backend.desktop?.searching !== false ? { ...backend, desktop } : backend;

export const startEvents: EventSource = (set) => [
  ["desktop://programs", (p: DesktopOffer) => set((s) => ({ backend: withDesktop(s.backend, p) }))],
];

export interface StartState {
  ready: boolean;
  mock: boolean;
  backend: BackendInfo | null;
  skew: { frontend: number; backend: number } | null;
}

export interface StartSlice extends StartState {
  init: () => Promise<void>;
}

export const startInitial = (): StartState => ({
  ready: false,
  mock: outsideWebview,
  backend: null,
  skew: null,
});

// What ends the subscriptions of the last start-up.
let ended: Array<() => void> = [];

export function resetStart(): void {
  for (const end of ended) end();
  ended = [];
}

// Takes the event tables of the slices, which start-up subscribes.
export const createStartSlice =
  (sources: EventSource[]): StateCreator<AppState, [], [], StartSlice> =>
  (set, get, store) => {
    const events = sources.flatMap((source) => source(set, get));
    return {
      ...startInitial(),

      init: async () => {
        resetStart();
        // Read before anything of this start-up can write the address again.
        const kept = loadedView();
        try {
          const backend = await api.getBackendInfo();
          set({
            backend,
            skew: backend.ipcVersion === CONTRACT_VERSION ? null : { frontend: CONTRACT_VERSION, backend: backend.ipcVersion },
            mock: backend.mock || outsideWebview,
          });
          if (backend.startupError)
            for (const line of backend.startupError.split(/\r?\n/)) if (line !== "") notifyCoded(get, line, "error");
          for (const notice of backend.startupNotices ?? []) notifyCoded(get, notice, "info");

          for (const [name, handler] of events) ended.push(subscribe(name, handler as (payload: unknown) => void));
          ended.push(watchVisibility(get));
          // A search that ended before the subscription sent its event unheard: asked once more.
          if (backend.desktop?.searching)
            api
              .getBackendInfo()
              .then((again) => {
                if (!again.desktop?.searching) set((s) => ({ backend: withDesktop(s.backend, again.desktop) }));
              })
              .catch(() => {});

          const joystickSeq = nextSeq("joystick");
          api
            .joystickWindowOpen()
            .then((open) => {
              if (isLatest("joystick", joystickSeq)) set({ joystickOpen: open === true });
            })
            .catch(() => {});
          // A scan that ends during start-up reloads the lists; that newer answer must stay.
          const listsSeq = nextSeq("libraries");
          const [libraries, collections, savedSearches, quickFilters, settings, daw] = await Promise.all([
            api.listLibraries(),
            api.listCollections(),
            api.listSavedSearches(),
            api.listQuickFilters(),
            api.getSettings(),
            api.getDawState(),
          ]);
          const folders = await api.listFolders([]);
          const lists = isLatest("libraries", listsSeq)
            ? { libraries, collections, savedSearches, quickFilters, folders, coverUrls: libraryCoverUrls(libraries) }
            : {};
          set({ ...lists, settings, daw, ready: true });
          const gainDb = settings.auditionGainDb;
          set({ gainDb, pitchSemitones: 0 });
          api.setGain(gainDb).catch(() => {});
          api.setRate(1).catch(() => {});

          api
            .listPackCovers()
            .then((packCovers) => {
              if (isLatest("libraries", listsSeq)) set({ packCovers, packCoverUrls: packCoverUrls(packCovers) });
            })
            .catch(() => {});
          api
            .heardSince(Date.now() - HEARD_WINDOW_MS)
            .then((ids) => set((s) => ({ heard: new Set([...s.heard, ...ids]) })))
            .catch(() => {});
          // A page loaded again after its process died comes back with the view it had.
          const keptId = kept?.row ? rowId(kept.row) : null;
          if (kept)
            set({
              filter: { ...get().filter, query: kept.query },
              sort: kept.sort,
              dir: kept.dir,
              ...(keptId !== null ? { selectedId: keptId, selectedRow: kept.row } : {}),
            });
          await get().runSearch();
          if (kept) {
            if (keptId !== null) {
              // Opened afresh, so the sound panel loads it; the newest row when the list has it.
              const row = rowById(get().rows, keptId) ?? kept.row;
              set({ selectedId: null });
              get().openFile(row!, { audition: false });
            }
            get().notify(keyed("display.restarted"), "info");
          }
          ended.push(keepView((listener) => store.subscribe(listener)));
        } catch (e) {
          set({ ready: true });
          get().notify(errorMessage(e), "error");
        }
      },
    };
  };
