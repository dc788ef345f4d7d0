// The selected sound's preview: its sketch and detailed levels, the shown stretch, the chosen
// range and its sync point.
import type { StateCreator } from "zustand";
import type { Json } from "../types";
import type { AppState } from "./index";

export interface PreviewState {
  sketch: Json | null;
  detail: Json | null;
  levels: Json[];
  view: { from: number; to: number; width: number };
  selection: { start: number; end: number; sync: number };
  syncTouched: boolean;
  syncSource: string | null;
  syncMarker: string | null;
  canvasWidth: number;
}

export type PreviewSlice = PreviewState;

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

export const createPreviewSlice: StateCreator<AppState, [], [], PreviewSlice> = () => previewInitial();
