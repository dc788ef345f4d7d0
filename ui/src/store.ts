// The page's one state store: every view reads its fields through selectors and acts through
// its actions. Start-up, the native events, the catalogue reloads and the message line live here.
import { create } from "zustand";
import { api, CONTRACT_VERSION, errorText, outsideWebview, subscribe } from "./api";
import { renderMessage, t } from "./i18n";
import { clampPanelWidth, fitPanels, togglePanelState, type PanelState, type Side } from "./views/panels";
import { asRow } from "./views/rows";
import type {
  BackendInfo,
  DawState,
  FilterSet,
  Json,
  JoystickResult,
  PlaybackPosition,
  RootChange,
  ScanDone,
  ScanProgress,
  Settings,
  SketchesProgress,
  SpotFades,
} from "./types";

export type Severity = "info" | "success" | "warn" | "error";

export interface Notification {
  id: number;
  text: string;
  severity: Severity;
  count: number;
  stamp: number;
  action?: { label: string; run: () => void };
}

export const KEPT_NOTIFICATIONS = 30;
export const MESSAGE_CLEAR_MS = 6000;

export const defaultSettings = (): Settings => ({
  language: "ru",
  handles: { ms: 250, wholeFile: false, unit: "ms", frames: 10 },
  fades: {
    sync: { length: 0, unit: "frames", placement: "plus", likeHandles: false },
    fill: { length: 2, unit: "frames", placement: "plus", likeHandles: false },
    crossfade: { length: 4, unit: "frames", placement: "plus", likeHandles: false },
    fadeInPreset: "KS Lin In",
    fadeOutPreset: "KS Lin Out",
    crossfadePreset: "KS Equal Power",
  },
  fillRepeat: false,
  envelope: { enabled: false, ms: 10, shape: "sine" },
  normalize: { enabled: false, targetDbfs: -3 },
  neighbours: "trim",
  channelFit: { stereoToMono: "sum", surroundToStereo: "leftRight", surroundToMono: "sum" },
  playOnClick: true,
  coverTileSize: 72,
  autoAudition: true,
  previewMode: "waveSpectro",
  spectroBrightness: 1,
  auditionGainDb: 0,
  cacheLimitGb: 1,
  historyDays: 30,
  afterSpot: "none",
  globalJoystick: { enabled: true, up: "F13", down: "F14", left: "F15", right: "F16", keysRevision: 2 },
  joystickWindow: { open: false, x: null, y: null },
  loopPlayback: false,
  pitchMode: "music",
  gainSnapsDb: [-6, -3],
  nameFont: "mono",
  pitchSnaps: [-12, -6, 6, 12],
  rulerFrames: false,
  leftPanel: { visible: true, width: 248, collapsed: [], keep: false },
  rightPanel: { visible: true, width: 300, collapsed: [], keep: false },
  columns: [],
  exportFolder: null,
  cacheGentleDays: 30,
  previewHeight: 148,
  spaceAfterStop: "resume",
  clickGuard: "ms5",
});

export const emptyFilter = (query = ""): FilterSet => ({
  query,
  libraries: [],
  folders: [],
  collections: [],
  savedSearches: [],
  quickFilters: [],
  formats: [],
  sampleRates: [],
  channels: [],
  covers: [],
  tags: [],
  includeBroken: false,
  noClipping: false,
  starred: false,
});

export interface State {
  // start-up
  ready: boolean;
  mock: boolean;
  backend: BackendInfo | null;
  skew: { frontend: number; backend: number } | null;
  // messages
  notifications: Notification[];
  message: Notification | null;
  // catalogue lists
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
  rightTab: string;
  fileCollections: { fileId: number; ids: number[] } | null;
  // workstation and scans
  daw: DawState | null;
  scan: { rootPath: string; phase: string; count: number; totalEstimate: number } | null;
  sketches: { count: number; total: number } | null;
  scanQueue: string[];
  // settings
  settings: Settings;
  // search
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
  // selection and preview
  selectedId: number | null;
  selectedRow: Json | null;
  sketch: Json | null;
  detail: Json | null;
  levels: Json[];
  view: { from: number; to: number; width: number };
  selection: { start: number; end: number; sync: number };
  syncTouched: boolean;
  syncSource: string | null;
  syncMarker: string | null;
  spotMode: string;
  canvasWidth: number;
  // audition
  playhead: number | null;
  playing: boolean;
  heard: Set<number>;
  channels: number[] | null;
  sumMonoSticky: boolean;
  swapLr: boolean;
  reverse: boolean;
  gainDb: number;
  pitchSemitones: number;
  // dialogs and windows
  settingsOpen: boolean;
  historyOpen: boolean;
  glossaryOpen: boolean;
  helpAnchor: string | null;
  helpSeq: number;
  helpHistory: string[];
  joystickOpen: boolean;
  historyStars: Record<string, number>;
  revealSeq: number;
  saveSearchSeq: number;
  windowWidth: number;
  // voice input
  speechListening: boolean;
  speechError: boolean;
  speechPartial: string | null;
  speechLanguage: string | null;
}

export interface Actions {
  init: () => Promise<void>;
  reloadLibraries: () => Promise<void>;
  runSearch: () => Promise<void>;
  runJoystickSpot: () => void;
  toggleJoystickWindow: () => Promise<void>;
  notify: (text: string, severity?: Severity, action?: Notification["action"]) => void;
  clearMessage: (id?: number) => void;
  // search bar and results
  setQuery: (text: string) => void;
  loadMore: () => Promise<void>;
  setSort: (sort: string, dir: "asc" | "desc") => void;
  clickSort: (sort: string) => void;
  select: (id: number, options?: { audition?: boolean }) => void;
  moveSelection: (step: number) => void;
  setVisibleRows: (ids: number[]) => void;
  revealCurrent: () => void;
  toggleStar: (id?: number) => Promise<void>;
  setStarredFilter: (on: boolean) => void;
  setNoClipping: (on: boolean) => void;
  toggleQuickFilter: (id: number) => void;
  addPairFromExpansion: (term: string, variants: string[]) => Promise<void>;
  requestSaveSearch: () => void;
  saveSearchAs: (name: string, filter: FilterSet) => Promise<void>;
  setColumns: (columns: Json[], save?: boolean) => void;
  copyFilePath: (id: number) => Promise<void>;
  revealFile: (id: number) => Promise<void>;
  // voice input
  toggleSpeech: () => void;
  startSpeech: () => Promise<void>;
  stopSpeech: () => Promise<void>;
  cancelSpeech: () => void;
  setSpeechLanguage: (language: string) => void;
  // panels and settings
  updateSettings: (partial: Partial<Settings>, save?: boolean) => void;
  togglePanel: (side: Side) => void;
  setPanelWidth: (side: Side, width: number, save?: boolean) => void;
}

export const initialState = (): State => ({
  ready: false,
  mock: outsideWebview,
  backend: null,
  skew: null,
  notifications: [],
  message: null,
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
  rightTab: "sound",
  fileCollections: null,
  daw: null,
  scan: null,
  sketches: null,
  scanQueue: [],
  settings: defaultSettings(),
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
  selectedId: null,
  selectedRow: null,
  sketch: null,
  detail: null,
  levels: [],
  view: { from: 0, to: 1, width: 800 },
  selection: { start: 0, end: 0, sync: 0 },
  syncTouched: false,
  syncSource: null,
  syncMarker: null,
  spotMode: "sync",
  canvasWidth: 800,
  playhead: null,
  playing: false,
  heard: new Set(),
  channels: null,
  sumMonoSticky: false,
  swapLr: false,
  reverse: false,
  gainDb: 0,
  pitchSemitones: 0,
  settingsOpen: false,
  historyOpen: false,
  glossaryOpen: false,
  helpAnchor: null,
  helpSeq: 0,
  helpHistory: [],
  joystickOpen: false,
  historyStars: {},
  revealSeq: 0,
  saveSearchSeq: 0,
  windowWidth: 0,
  speechListening: false,
  speechError: false,
  speechPartial: null,
  speechLanguage: null,
});

// One counter per family of asynchronous requests: an answer whose number is no longer the
// latest of its family was overtaken and is dropped.
export type Family = "search" | "page" | "sketch" | "preview" | "settings" | "joystick" | "libraries";
const sequences: Record<Family, number> = {
  search: 0,
  page: 0,
  sketch: 0,
  preview: 0,
  settings: 0,
  joystick: 0,
  libraries: 0,
};
export const nextSeq = (family: Family): number => ++sequences[family];
export const isLatest = (family: Family, seq: number): boolean => sequences[family] === seq;

export const PAGE_SIZE = 200;
export const SEARCH_DEBOUNCE_MS = 80;
export const AUTO_SELECT_MS = 300;
export const WARM_DELAY_MS = 200;

// Actions that other parts of the page listen to (the table scrolls on `revealCurrent`).
export const pageSignals = new EventTarget();

const SPEECH_PANES: Record<string, string> = {
  micDenied: "microphone",
  denied: "speechRecognition",
  restricted: "speechRecognition",
  noOnDeviceModel: "dictation",
  unsupported: "dictation",
  unavailable: "dictation",
};

const rowId = (row: Json): number | null => {
  const id = asRow(row).id;
  return typeof id === "number" ? id : null;
};
const field = (row: Json, key: string): Json | undefined => asRow(row)[key];
const withStar = (row: Json, on: boolean): Json =>
  row !== null && typeof row === "object" && !Array.isArray(row) ? { ...row, starred: on } : row;
const isCancelled = (e: unknown) => e === "cancelled" || (e instanceof Error && e.message === "cancelled");

const HEARD_WINDOW_MS = 86_400_000;

let nextNotificationId = 1;
let clearTimer: ReturnType<typeof setTimeout> | null = null;
let ended: Array<() => void> = [];
let searchTimer: ReturnType<typeof setTimeout> | null = null;
let autoSelectTimer: ReturnType<typeof setTimeout> | null = null;
let warmTimer: ReturnType<typeof setTimeout> | null = null;
// The results by id, built once per results list: the table reports its rendered rows on every
// scroll step, and a search through 10,000 rows per id made deep scrolling stutter.
const rowsById = new WeakMap<Json[], Map<number, Json>>();
const rowById = (rows: Json[], id: number): Json | undefined => {
  let index = rowsById.get(rows);
  if (!index) {
    index = new Map();
    for (const r of rows) {
      const rid = rowId(r);
      if (rid !== null && !index.has(rid)) index.set(rid, r);
    }
    rowsById.set(rows, index);
  }
  return index.get(id);
};
let pendingWarm: number[] = [];
let warmedIds: number[] = [];
// When the query last changed by a keystroke, and whether voice input was cancelled.
let lastKeyAt = 0;
let speechCancelled = false;

const stopTimer = (timer: ReturnType<typeof setTimeout> | null) => {
  if (timer !== null) clearTimeout(timer);
  return null;
};

export type Store = State & Actions;

export const useStore = create<Store>()((set, get) => {
  const notify: Actions["notify"] = (text, severity = "info", action) => {
    const list = get().notifications;
    const last = list[list.length - 1];
    let shown: Notification;
    let next: Notification[];
    if (last && last.text === text && last.severity === severity) {
      shown = { ...last, count: last.count + 1, stamp: Date.now(), action: action ?? last.action };
      next = [...list.slice(0, -1), shown];
    } else {
      shown = { id: nextNotificationId++, text, severity, count: 1, stamp: Date.now(), action };
      next = [...list, shown].slice(-KEPT_NOTIFICATIONS);
    }
    set({ notifications: next, message: shown });
    // One timer for the line, restarted by each message; an error stays until clicked.
    clearTimer = stopTimer(clearTimer);
    if (severity !== "error") {
      const id = shown.id;
      clearTimer = setTimeout(() => {
        clearTimer = null;
        get().clearMessage(id);
      }, MESSAGE_CLEAR_MS);
    }
  };

  const coded = (text: string, severity: Severity) => notify(renderMessage(text), severity);

  const reloadAndSearch = async () => {
    await get().reloadLibraries();
    await get().runSearch();
  };

  const events: Array<[string, (payload: never) => void]> = [
    [
      "playback://position",
      (p: PlaybackPosition) => {
        const s = get();
        if (p.fileId !== null && p.fileId !== undefined && s.selectedId !== null && p.fileId !== s.selectedId) return;
        if (!p.playing && !s.playing) return;
        set({ playhead: p.position, playing: p.playing });
      },
    ],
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
          coded(p.error, "error");
          return;
        }
        void reloadAndSearch();
      },
    ],
    ["daw://state", (p: DawState) => set({ daw: p })],
    [
      "library://roots",
      (changes: RootChange[]) => {
        for (const c of changes) {
          if (c.kind === "relocated") notify(t("roots.relocated", { name: c.name, path: c.to ?? "" }), "success");
          else notify(t("roots.offline", { name: c.name }), "warn");
        }
        void reloadAndSearch();
      },
    ],
    [
      "joystick://result",
      (p: JoystickResult) => {
        if (p.outcome === "refused" && p.message) coded(p.message, "warn");
      },
    ],
    [
      "speech://event",
      (p: { kind: string; text?: string | null; problem?: string | null; detail?: string | null }) => {
        const blank = typeof p.text !== "string" || p.text.trim() === "";
        if (p.kind === "listening") set({ speechListening: true, speechError: false, speechPartial: null });
        else if (p.kind === "partial") {
          if (!blank && !speechCancelled) set({ speechPartial: p.text as string });
        } else if (p.kind === "final") {
          set({ speechPartial: null });
          if (!blank && !speechCancelled) get().setQuery(p.text as string);
        } else if (p.kind === "stopped") set({ speechListening: false, speechPartial: null });
        else if (p.kind === "error") {
          set({ speechListening: false, speechPartial: null, speechError: true });
          const problem = p.problem || "failed";
          let text = t(`speech.problem.${problem}`);
          if (problem === "failed" && p.detail) text += ` (${p.detail})`;
          const pane = SPEECH_PANES[problem];
          notify(
            text,
            "error",
            pane
              ? { label: t("speech.openSettings"), run: () => void api.openSpeechSettings(pane).catch(() => {}) }
              : undefined,
          );
        }
      },
    ],
    ["joystick://spot", () => get().runJoystickSpot()],
    [
      "joystick://window",
      (open: boolean) => {
        // Newer than any answer still on its way.
        nextSeq("joystick");
        set({ joystickOpen: open === true });
      },
    ],
    [
      "settings://changed",
      (p: Settings) =>
        set((s) => ({ settings: { ...s.settings, afterSpot: p.afterSpot, joystickWindow: p.joystickWindow } })),
    ],
    ["spot://fades-waiting", () => notify(t("spot.fadesLoading"), "info")],
    [
      "spot://fades",
      (p: SpotFades) => {
        const warnings = p.warnings ?? [];
        for (const w of warnings) coded(w, "warn");
        if (p.movedTo) notify(t("hotkeys.movedTo", { track: p.movedTo }), "info");
        if (warnings.length === 0 && p.total > 1) notify(t("spot.fadesDone", { count: p.total }), "success");
      },
    ],
  ];

  const watchVisibility = () => {
    if (typeof document === "undefined") return;
    const send = () => {
      api.setDawWatch(!document.hidden).catch((e) => notify(errorText(e), "warn"));
    };
    document.addEventListener("visibilitychange", send);
    ended.push(() => document.removeEventListener("visibilitychange", send));
    send();
  };

  return {
    ...initialState(),

    notify,

    clearMessage: (id) => {
      const m = get().message;
      if (id === undefined || (m !== null && m.id === id)) set({ message: null });
    },

    runJoystickSpot: () => {},

    toggleJoystickWindow: async () => {
      try {
        const seq = nextSeq("joystick");
        const open = await api.toggleJoystickWindow();
        if (isLatest("joystick", seq)) set({ joystickOpen: open === true });
      } catch {
        // The header button stays as the last known state; the window event corrects it.
      }
    },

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
        const selected = get().selectedId;
        const fresh = selected === null ? undefined : rowById(r.rows, selected);
        if (fresh !== undefined) {
          set({ selectedRow: fresh });
          return;
        }
        // Nothing found: the header must not go on naming a sound that is no longer listed.
        if (r.rows.length === 0) {
          autoSelectTimer = stopTimer(autoSelectTimer);
          set({ selectedId: null, selectedRow: null });
          return;
        }
        // The first row follows the results once typing has paused, unless the user chose one.
        autoSelectTimer = stopTimer(autoSelectTimer);
        const pick = () => {
          autoSelectTimer = null;
          const s = get();
          if (s.selectedId !== null && rowById(s.rows, s.selectedId) !== undefined) return;
          const first = s.rows.length ? rowId(s.rows[0]) : null;
          if (first !== null) s.select(first, { audition: false });
        };
        const wait = lastKeyAt + AUTO_SELECT_MS - Date.now();
        if (wait > 0) autoSelectTimer = setTimeout(pick, wait);
        else pick();
      } catch (e) {
        if (!isLatest("search", seq)) return;
        set({ searching: false });
        if (!isCancelled(e)) notify(errorText(e), "error");
      }
    },

    setQuery: (text) => {
      searchTimer = stopTimer(searchTimer);
      autoSelectTimer = stopTimer(autoSelectTimer);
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
      const seq = sequences.search;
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
        notify(errorText(e), "warn");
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

    // Selecting a row sets the selection; preview and audition attach to it elsewhere.
    select: (id) => {
      autoSelectTimer = stopTimer(autoSelectTimer);
      const s = get();
      const row = rowById(s.rows, id) ?? (s.selectedId === id ? s.selectedRow : null);
      set({ selectedId: id, selectedRow: row ?? null });
    },

    moveSelection: (step) => {
      const s = get();
      if (s.rows.length === 0) return;
      const current = s.selectedId === null ? -1 : s.rows.findIndex((r) => rowId(r) === s.selectedId);
      const index = current < 0 ? 0 : Math.min(s.rows.length - 1, Math.max(0, current + step));
      if (index === current) return;
      const id = rowId(s.rows[index]);
      if (id !== null) s.select(id, { audition: true });
      if (index >= s.rows.length - 5) void get().loadMore();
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

    revealCurrent: () => {
      set((s) => ({ revealSeq: s.revealSeq + 1 }));
      pageSignals.dispatchEvent(new Event("reveal"));
    },

    toggleStar: async (id) => {
      const s = get();
      const fileId = id ?? s.selectedId;
      if (fileId === null || fileId === undefined || fileId < 0) return;
      const row = rowById(s.rows, fileId) ?? (s.selectedId === fileId ? s.selectedRow : undefined);
      if (!row) return;
      const on = field(row, "starred") !== true;
      const flip = (value: boolean) =>
        set((now) => ({
          rows: now.rows.map((r) => (rowId(r) === fileId ? withStar(r, value) : r)),
          selectedRow: now.selectedId === fileId && now.selectedRow ? withStar(now.selectedRow, value) : now.selectedRow,
        }));
      flip(on);
      try {
        await api.setStarred(fileId, on);
        if (!on && get().filter.starred) await get().runSearch();
      } catch (e) {
        flip(!on);
        notify(errorText(e), "error");
      }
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
        notify(t("search.pairAdded", { term, english }), "success");
        await get().runSearch();
      } catch (e) {
        notify(errorText(e), "error");
      }
    },

    requestSaveSearch: () => set((s) => ({ saveSearchSeq: s.saveSearchSeq + 1 })),

    saveSearchAs: async (name, filter) => {
      const chosen = name.trim() || filter.query.trim() || "—";
      try {
        await api.createSavedSearch(chosen, filter, null, null);
        const savedSearches = await api.listSavedSearches();
        set({ savedSearches });
        notify(t("library.searchSaved"), "success");
      } catch (e) {
        notify(errorText(e), "error");
      }
    },

    setColumns: (columns, save = true) => get().updateSettings({ columns }, save),

    copyFilePath: async (id) => {
      try {
        const path = await api.fileLocation(id);
        let written = false;
        try {
          await navigator.clipboard.writeText(path);
          written = true;
        } catch {
          // the clipboard interface refused: the copy command over a hidden text area
        }
        if (!written) {
          const area = document.createElement("textarea");
          area.value = path;
          area.style.position = "fixed";
          area.style.opacity = "0";
          document.body.appendChild(area);
          area.select();
          document.execCommand("copy");
          area.remove();
        }
        notify(t("library.pathCopied"), "success");
      } catch (e) {
        notify(errorText(e), "error");
      }
    },

    revealFile: async (id) => {
      try {
        await api.revealFile(id);
      } catch (e) {
        notify(errorText(e), "error");
      }
    },

    toggleSpeech: () => {
      if (get().speechListening) void get().stopSpeech();
      else void get().startSpeech();
    },

    startSpeech: async () => {
      speechCancelled = false;
      set({ speechListening: true, speechError: false, speechPartial: null });
      const language = get().speechLanguage ?? get().settings.language;
      try {
        await api.speechStart(language);
      } catch (e) {
        set({ speechListening: false, speechError: true });
        notify(errorText(e), "error");
      }
    },

    stopSpeech: async () => {
      try {
        await api.speechStop();
      } catch (e) {
        notify(errorText(e), "error");
      }
    },

    cancelSpeech: () => {
      speechCancelled = true;
      set({ speechListening: false, speechPartial: null });
      api.speechCancel().catch(() => {});
    },

    setSpeechLanguage: (language) => set({ speechLanguage: language }),

    updateSettings: (partial, save = true) => {
      const settings = { ...get().settings, ...partial };
      set({ settings });
      if (save) api.saveSettings(settings).catch((e) => notify(errorText(e), "warn"));
    },

    togglePanel: (side) => {
      const s = get();
      const next = togglePanelState(side, s.windowWidth, panelOf(s, "left"), panelOf(s, "right"));
      s.updateSettings({ leftPanel: next.left, rightPanel: next.right });
    },

    setPanelWidth: (side, width, save = true) => {
      const key = side === "left" ? "leftPanel" : "rightPanel";
      get().updateSettings({ [key]: { ...panelOf(get(), side), width: clampPanelWidth(width) } }, save);
    },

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
        notify(errorText(e), "warn");
      }
    },

    init: async () => {
      for (const end of ended) end();
      ended = [];
      try {
        const backend = await api.getBackendInfo();
        set({
          backend,
          skew: backend.ipcVersion === CONTRACT_VERSION ? null : { frontend: CONTRACT_VERSION, backend: backend.ipcVersion },
          mock: backend.mock || outsideWebview,
        });
        if (backend.startupError)
          for (const line of backend.startupError.split(/\r?\n/)) if (line !== "") coded(line, "error");
        for (const notice of backend.startupNotices ?? []) coded(notice, "info");

        for (const [name, handler] of events) ended.push(subscribe(name, handler as (payload: unknown) => void));
        watchVisibility();

        const joystickSeq = nextSeq("joystick");
        api
          .joystickWindowOpen()
          .then((open) => {
            if (isLatest("joystick", joystickSeq)) set({ joystickOpen: open === true });
          })
          .catch(() => {});
        const [libraries, collections, savedSearches, quickFilters, settings, daw] = await Promise.all([
          api.listLibraries(),
          api.listCollections(),
          api.listSavedSearches(),
          api.listQuickFilters(),
          api.getSettings(),
          api.getDawState(),
        ]);
        const folders = await api.listFolders([]);
        set({ libraries, collections, savedSearches, quickFilters, settings, daw, folders, ready: true });
        const gainDb = settings.auditionGainDb;
        set({ gainDb, pitchSemitones: 0 });
        api.setGain(gainDb).catch(() => {});
        api.setRate(1).catch(() => {});

        api
          .listPackCovers()
          .then((packCovers) => set({ packCovers }))
          .catch(() => {});
        api
          .heardSince(Date.now() - HEARD_WINDOW_MS)
          .then((ids) => set((s) => ({ heard: new Set([...s.heard, ...ids]) })))
          .catch(() => {});
        await get().runSearch();
      } catch (e) {
        set({ ready: true });
        notify(errorText(e), "error");
      }
    },
  };
});

// Back to the first state, for tests: fields, notification ids, timers and subscriptions.
export function resetStore(): void {
  for (const end of ended) end();
  ended = [];
  clearTimer = stopTimer(clearTimer);
  searchTimer = stopTimer(searchTimer);
  autoSelectTimer = stopTimer(autoSelectTimer);
  warmTimer = stopTimer(warmTimer);
  pendingWarm = [];
  warmedIds = [];
  lastKeyAt = 0;
  speechCancelled = false;
  nextNotificationId = 1;
  useStore.setState(initialState());
}

// A panel's stored state, or its default when the settings lack it.
export const panelOf = (s: State, side: Side): PanelState => {
  const key = side === "left" ? "leftPanel" : "rightPanel";
  const stored: PanelState | undefined = s.settings[key];
  return stored && typeof stored.width === "number" ? stored : defaultSettings()[key];
};

// Which panels show now, for the layout.
export const shownPanels = (s: State) => fitPanels(s.windowWidth, panelOf(s, "left"), panelOf(s, "right"));
