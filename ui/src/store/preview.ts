// The selected sound's preview: choosing a sound (which also starts its audition), its sketch
// and detailed levels, the shown stretch, the chosen range and its sync point.
//
// Answers arrive in any order: a sketch or window answer is kept only while its request is the
// newest of its family and the same sound is still selected.
import { Channel } from "@kestrun/bridge";
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import { keyed, t } from "../i18n";
import { propsOf } from "../model/rows";
import type { Json, Settings } from "../types";
import { readFrame, type SketchFrame, type WindowFrame } from "../views/preview/frames";
import {
  addLevel,
  clampView,
  levelFits,
  normaliseSelection,
  wholeView,
  windowRequest,
  type LevelRange,
  type Selection,
  type View,
} from "../views/preview/view";
import { markStopped, scheduleLoopUpdate, stopLoopUpdate, type ChannelChoice } from "./audition";
import type { AppState } from "./index";
import { stopAutoSelect } from "./selection";
import { isCancelled, isLatest, nextSeq, rowById, rowId, stopTimer, type GetState, type SetState } from "./shared";

export const RELOAD_MS = 80;
export const ANTICIPATE_MS = 120;
export const SYNC_DELAY_MS = 120;
// An automatic sync point answered "cancelled" is asked for again this much later, at most
// SYNC_RETRIES times.
export const SYNC_RETRY_MS = 100;
const SYNC_RETRIES = 3;

export interface OpenOptions {
  audition?: boolean;
  selection?: Selection;
  channels?: ChannelChoice;
  mode?: string;
}

export interface PreviewState {
  sketch: SketchFrame | null;
  detail: WindowFrame | null;
  levels: WindowFrame[];
  view: View;
  selection: Selection;
  syncTouched: boolean;
  syncSource: string | null;
  syncMarker: string | null;
  canvasWidth: number;
}

export interface PreviewSlice extends PreviewState {
  select: (id: number, options?: OpenOptions) => void;
  openFile: (file: Json, options?: OpenOptions) => void;
  setView: (view: View) => void;
  anticipateView: (view: View) => void;
  setCanvasWidth: (width: number) => void;
  loadWindow: (view?: View) => Promise<void>;
  setSelection: (partial: Partial<Selection>, manual?: boolean) => void;
  selectWholeFile: () => void;
  syncAtPlayhead: () => void;
}

export const previewInitial = (): PreviewState => ({
  sketch: null,
  detail: null,
  levels: [],
  view: { from: 0, to: 1, width: 800 },
  selection: { start: 0, end: 0, sync: 0 },
  syncTouched: false,
  syncSource: null,
  syncMarker: null,
  canvasWidth: 800,
});

export const wantsSpectro = (settings: Settings) => settings.previewMode !== "wave";

let reloadTimer: ReturnType<typeof setTimeout> | null = null;
let anticipateTimer: ReturnType<typeof setTimeout> | null = null;
let anticipated: View | null = null;
let lastAnticipatedAt = Number.NEGATIVE_INFINITY;
let syncTimer: ReturnType<typeof setTimeout> | null = null;
// Only the newest sync point request may land.
let syncSeq = 0;
// The one window request remembered as in flight.
let inFlight: { seq: number; fileId: number; spectro: boolean; range: LevelRange; done: Promise<void> } | null = null;

function stopAnticipation(): void {
  anticipateTimer = stopTimer(anticipateTimer);
  anticipated = null;
}

export function resetPreview(): void {
  reloadTimer = stopTimer(reloadTimer);
  stopAnticipation();
  lastAnticipatedAt = Number.NEGATIVE_INFINITY;
  syncTimer = stopTimer(syncTimer);
  syncSeq = 0;
  inFlight = null;
}

// Another preview mode that changes whether spectrograms are wanted: the cached levels no longer
// serve, so they go and the window is asked for again.
export function previewModeChanged(set: SetState, get: GetState, before: Settings, after: Settings): void {
  if (wantsSpectro(before) === wantsSpectro(after)) return;
  inFlight = null;
  set({ detail: null, levels: [] });
  void get().loadWindow();
}

const duration = (s: AppState) => propsOf(s.selectedRow)?.duration ?? null;

// The sync source's label: a named marker by its name, else the kind.
export function syncSourceLabel(source: string | null, marker: string | null): string | null {
  if (source === null) return null;
  if (source === "marker" && marker) return t("preview.syncSource.markerNamed", { name: marker });
  return t(`preview.syncSource.${source}`);
}

export const createPreviewSlice: StateCreator<AppState, [], [], PreviewSlice> = (set, get) => {
  const warn = (e: unknown) => get().notify(errorMessage(e), "warn");

  const requestSketch = (fileId: number) => {
    const seq = nextSeq("sketch");
    const current = () => isLatest("sketch", seq) && get().selectedId === fileId;
    const store = (bytes: unknown) => {
      if (!current()) return;
      try {
        set({ sketch: readFrame(bytes as ArrayBuffer, "sketch") });
      } catch (e) {
        warn(e);
      }
    };
    const onPartial = new Channel(store);
    api.getSketch(fileId, onPartial).then(store, (e) => {
      if (current() && !isCancelled(e)) warn(e);
    });
  };

  const requestSync = (from: number, to: number, retries = SYNC_RETRIES) => {
    syncTimer = stopTimer(syncTimer);
    const fileId = get().selectedId;
    if (fileId === null) return;
    const seq = ++syncSeq;
    const current = () => seq === syncSeq && get().selectedId === fileId && !get().syncTouched;
    api
      .getSyncPoint(fileId, from, to)
      .then((answer) => {
        const s = get();
        const d = duration(s);
        if (seq !== syncSeq || s.selectedId !== fileId || s.syncTouched || d === null) return;
        const p = (answer ?? {}) as { sample?: unknown; kind?: unknown; marker?: unknown };
        if (typeof p.sample !== "number") return;
        set({
          selection: normaliseSelection({ ...s.selection, sync: p.sample }, d),
          syncSource: typeof p.kind === "string" ? p.kind : null,
          syncMarker: typeof p.marker === "string" ? p.marker : null,
        });
      })
      .catch((e) => {
        // The service computes a sync point only for the sound it has selected, which the sketch
        // and window requests of the same sound do; they run beside this one and may come after
        // it. Other failures are left alone.
        if (!isCancelled(e) || retries === 0 || !current()) return;
        syncTimer = setTimeout(() => {
          syncTimer = null;
          if (current()) requestSync(from, to, retries - 1);
        }, SYNC_RETRY_MS);
      });
  };

  const scheduleSync = () => {
    syncTimer = stopTimer(syncTimer);
    syncTimer = setTimeout(() => {
      syncTimer = null;
      const { start, end } = get().selection;
      requestSync(start, end);
    }, SYNC_DELAY_MS);
  };

  const scheduleReload = () => {
    reloadTimer = stopTimer(reloadTimer);
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      void get().loadWindow(get().view);
    }, RELOAD_MS);
  };

  const open = (id: number, row: Json | null, options: OpenOptions, auditionByDefault: boolean) => {
    stopAutoSelect();
    reloadTimer = stopTimer(reloadTimer);
    stopAnticipation();
    const s = get();
    const audition = (options.audition ?? auditionByDefault) && s.settings.autoAudition;
    if (s.selectedId === id && !options.selection) {
      if (!audition) return;
      set({ playhead: 0 });
      get().play();
      return;
    }
    const props = propsOf(row);
    // A sound that cannot play leaves nothing playing, audition or not.
    if (s.playing && (!audition || !props)) {
      markStopped();
      api.stop().catch(warn);
    }
    inFlight = null;
    syncTimer = stopTimer(syncTimer);
    ++syncSeq;
    stopLoopUpdate();
    if (s.pitchSemitones !== 0) {
      set({ pitchSemitones: 0 });
      api.setRate(1).catch(warn);
    }
    if (s.swapLr || s.reverse) {
      set({ swapLr: false, reverse: false });
      api.setListenProcessing(false, false).catch(warn);
    }
    const cleared = { sketch: null, detail: null, levels: [], playing: false };
    if (!props) {
      nextSeq("sketch");
      nextSeq("preview");
      set({
        ...cleared,
        selectedId: id,
        selectedRow: row,
        selection: { start: 0, end: 0, sync: 0 },
        playhead: null,
        channels: null,
        syncTouched: false,
        syncSource: null,
        syncMarker: null,
      });
      return;
    }
    const d = props.duration;
    const given = options.selection !== undefined;
    const selection = given ? normaliseSelection(options.selection!, d) : { start: 0, end: d, sync: 0 };
    const channels =
      options.channels !== undefined
        ? options.channels
        : s.sumMonoSticky && props.channels >= 2
          ? { enabled: Array.from({ length: props.channels }, (_, i) => i), sumMono: true }
          : null;
    set({
      ...cleared,
      selectedId: id,
      selectedRow: row,
      selection,
      view: wholeView(d, s.canvasWidth),
      syncTouched: given,
      syncSource: given ? "manual" : null,
      syncMarker: null,
      playhead: selection.start,
      channels,
      ...(options.mode !== undefined ? { spotMode: options.mode } : {}),
    });
    if (audition) get().play();
    requestSketch(id);
    void get().loadWindow();
    if (!given) requestSync(0, d);
  };

  return {
    ...previewInitial(),

    select: (id, options = {}) => {
      const s = get();
      const row = rowById(s.rows, id) ?? (s.selectedId === id ? s.selectedRow : null);
      open(id, row ?? null, options, true);
    },

    openFile: (file, options = {}) => {
      const id = rowId(file);
      if (id !== null) open(id, file, options, false);
    },

    setView: (view) => {
      const d = duration(get());
      set({ view: d === null ? view : clampView(view, d) });
      scheduleReload();
    },

    setCanvasWidth: (width) => {
      if (!(width > 0) || width === get().canvasWidth) return;
      set((s) => ({ canvasWidth: width, view: { ...s.view, width } }));
      scheduleReload();
    },

    anticipateView: (view) => {
      const d = duration(get());
      anticipated = d === null ? view : clampView(view, d);
      if (anticipateTimer !== null) return;
      const wait = Math.max(0, lastAnticipatedAt + ANTICIPATE_MS - Date.now());
      anticipateTimer = setTimeout(() => {
        anticipateTimer = null;
        const target = anticipated;
        anticipated = null;
        if (target === null) return;
        lastAnticipatedAt = Date.now();
        void get().loadWindow(target);
      }, wait);
    },

    loadWindow: async (view) => {
      if (view === undefined) {
        reloadTimer = stopTimer(reloadTimer);
        stopAnticipation();
      }
      const s = get();
      const d = duration(s);
      const fileId = s.selectedId;
      if (fileId === null || d === null) {
        set({ detail: null, levels: [] });
        return;
      }
      const target = view ?? s.view;
      const spectro = wantsSpectro(s.settings);
      for (let i = s.levels.length - 1; i >= 0; --i) {
        const level = s.levels[i];
        if (!levelFits(level.meta, target, d)) continue;
        if (i !== s.levels.length - 1) set({ levels: [...s.levels.slice(0, i), ...s.levels.slice(i + 1), level] });
        return;
      }
      if (inFlight && inFlight.fileId === fileId && inFlight.spectro === spectro && levelFits(inFlight.range, target, d))
        return inFlight.done;
      const range = windowRequest(target, d);
      const seq = nextSeq("preview");
      const done = api
        .getPreviewWindow({ fileId, fromSample: range.fromFrame, toSample: range.toFrame, columns: range.columns, spectro })
        .then(
          (bytes) => {
            const now = get();
            if (now.selectedId !== fileId || wantsSpectro(now.settings) !== spectro) return;
            let frame: WindowFrame;
            try {
              frame = readFrame(bytes, "window");
            } catch (e) {
              warn(e);
              return;
            }
            set((st) => ({ detail: frame, levels: addLevel(st.levels, frame) }));
          },
          (e) => {
            if (!isLatest("preview", seq) || isCancelled(e)) return;
            set({ detail: null });
            warn(e);
          },
        )
        .finally(() => {
          if (inFlight?.seq === seq) inFlight = null;
        });
      inFlight = { seq, fileId, spectro, range, done };
      return done;
    },

    setSelection: (partial, manual = true) => {
      const s = get();
      const d = duration(s);
      if (d === null) return;
      const old = s.selection;
      const next = normaliseSelection({ ...old, ...partial }, d);
      const syncGiven = partial.sync !== undefined;
      const moved = next.start !== old.start || next.end !== old.end;
      let touched = s.syncTouched;
      const patch: Partial<AppState> = { selection: next };
      if (syncGiven && manual) {
        touched = true;
        patch.syncSource = "manual";
        patch.syncMarker = null;
      } else if (touched && !syncGiven && moved) {
        const both = next.start !== old.start && next.end !== old.end;
        if (both || old.sync < next.start || old.sync > next.end) touched = false;
      }
      set({ ...patch, syncTouched: touched });
      if (moved && !touched) scheduleSync();
      if (moved && s.playing && s.settings.loopPlayback) scheduleLoopUpdate(get);
    },

    selectWholeFile: () => {
      const s = get();
      const d = duration(s);
      if (d === null) return;
      syncTimer = stopTimer(syncTimer);
      const next = normaliseSelection({ start: 0, end: d, sync: s.selection.sync }, d);
      const moved = next.start !== s.selection.start || next.end !== s.selection.end;
      set({ selection: next, syncTouched: false });
      requestSync(0, d);
      if (moved && s.playing && s.settings.loopPlayback) scheduleLoopUpdate(get);
    },

    syncAtPlayhead: () => {
      const s = get();
      const d = duration(s);
      if (d === null) return;
      const at = Math.round(Math.min(d, Math.max(0, s.playhead ?? s.selection.start)));
      const { start, end } = s.selection;
      if (end <= start) {
        syncTimer = stopTimer(syncTimer);
        set({ selection: { start: 0, end: d, sync: at }, syncTouched: true, syncSource: "manual", syncMarker: null });
        return;
      }
      if (at < start || at > end) {
        s.notify(keyed("hotkeys.syncOutside"), "info");
        return;
      }
      s.setSelection({ sync: at });
    },
  };
};
