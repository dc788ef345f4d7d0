// The selected sound and what the page does with one sound: star it, copy its path, reveal it.
// After a search the selection follows the results: the first row once typing has paused.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import { keyed } from "../i18n";
import type { Json } from "../types";
import type { AppState } from "./index";
import { field, rowById, rowId, stopTimer, type GetState, type SetState } from "./shared";

export const AUTO_SELECT_MS = 300;

// Actions that other parts of the page listen to (the table scrolls on `revealCurrent`).
export const pageSignals = new EventTarget();

export interface SelectionState {
  selectedId: number | null;
  selectedRow: Json | null;
  revealSeq: number;
}

// `select` itself belongs to the preview slice: choosing a sound loads its preview.
export interface SelectionSlice extends SelectionState {
  moveSelection: (step: number) => void;
  revealCurrent: () => void;
  toggleStar: (id?: number) => Promise<void>;
  copyFilePath: (id: number) => Promise<void>;
  revealFile: (id: number) => Promise<void>;
}

export const selectionInitial = (): SelectionState => ({
  selectedId: null,
  selectedRow: null,
  revealSeq: 0,
});

const withStar = (row: Json, on: boolean): Json =>
  row !== null && typeof row === "object" && !Array.isArray(row) ? { ...row, starred: on } : row;

let autoSelectTimer: ReturnType<typeof setTimeout> | null = null;

export function stopAutoSelect(): void {
  autoSelectTimer = stopTimer(autoSelectTimer);
}

export function resetSelection(): void {
  stopAutoSelect();
}

// The selection over a fresh list of results; `lastKeyAt` is when the query last changed by a key.
export function followResults(set: SetState, get: GetState, rows: Json[], lastKeyAt: number): void {
  const selected = get().selectedId;
  const fresh = selected === null ? undefined : rowById(rows, selected);
  if (fresh !== undefined) {
    set({ selectedRow: fresh });
    return;
  }
  // Nothing found: the chosen sound stays in the sound panel, and goes on playing, until the
  // user or a later list chooses another.
  if (rows.length === 0) {
    stopAutoSelect();
    return;
  }
  // The first row follows the results once typing has paused, unless the user chose one.
  stopAutoSelect();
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
}

export const createSelectionSlice: StateCreator<AppState, [], [], SelectionSlice> = (set, get) => ({
  ...selectionInitial(),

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
      get().notify(errorMessage(e), "error");
    }
  },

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
      get().notify(keyed("library.pathCopied"), "success");
    } catch (e) {
      get().notify(errorMessage(e), "error");
    }
  },

  // Like revealing a library, a reveal that fails only warns: nothing the user has was changed.
  revealFile: async (id) => {
    try {
      await api.revealFile(id);
    } catch (e) {
      get().notify(errorMessage(e), "warn");
    }
  },
});
