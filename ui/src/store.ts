// The page's one state store: every view reads its fields through selectors and acts through
// its actions. Start-up, the native events, the catalogue reloads and the message line live here.
import { create } from "zustand";
import { api, CONTRACT_VERSION, errorText, outsideWebview, subscribe } from "./api";
import { renderMessage, t } from "./i18n";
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
  leftPanel: { visible: true, width: 248, collapsed: [] },
  rightPanel: { visible: true, width: 300, collapsed: [] },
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
  notify: (text: string, severity?: Severity, action?: Notification["action"]) => void;
  clearMessage: (id?: number) => void;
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
export type Family = "search" | "sketch" | "preview" | "settings";
const sequences: Record<Family, number> = { search: 0, sketch: 0, preview: 0, settings: 0 };
export const nextSeq = (family: Family): number => ++sequences[family];
export const isLatest = (family: Family, seq: number): boolean => sequences[family] === seq;

const PAGE_SIZE = 200;
const HEARD_WINDOW_MS = 86_400_000;

let nextNotificationId = 1;
let clearTimer: ReturnType<typeof setTimeout> | null = null;
let ended: Array<() => void> = [];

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
    if (clearTimer !== null) clearTimeout(clearTimer);
    clearTimer = null;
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
      (p: { kind: string; text: string | null }) => {
        if (p.kind === "listening") set({ speechListening: true, speechError: false, speechPartial: null });
        else if (p.kind === "partial") set({ speechPartial: p.text });
        else if (p.kind === "error") set({ speechListening: false, speechError: true, speechPartial: null });
        else set({ speechListening: false, speechPartial: null });
      },
    ],
    ["joystick://spot", () => get().runJoystickSpot()],
    ["joystick://window", (open: boolean) => set({ joystickOpen: open === true })],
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

    runSearch: async () => {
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
          hasMore: r.rows.length < r.total,
          searching: false,
        });
      } catch (e) {
        if (!isLatest("search", seq)) return;
        set({ searching: false });
        if (e !== "cancelled") notify(errorText(e), "error");
      }
    },

    reloadLibraries: async () => {
      try {
        const [libraries, collections, savedSearches, quickFilters] = await Promise.all([
          api.listLibraries(),
          api.listCollections(),
          api.listSavedSearches(),
          api.listQuickFilters(),
        ]);
        set({ libraries, collections, savedSearches, quickFilters });
        const [packCovers, tags, folders] = await Promise.all([
          api.listPackCovers(),
          get().tags !== null ? api.listTags() : Promise.resolve(null),
          api.listFolders(get().filter.libraries),
        ]);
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

        api
          .joystickWindowOpen()
          .then((open) => set({ joystickOpen: open === true }))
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
  if (clearTimer !== null) clearTimeout(clearTimer);
  clearTimer = null;
  nextNotificationId = 1;
  useStore.setState(initialState());
}
