// Listening to the selected sound: where it plays, what was heard lately, and the audition's
// channels, gain and pitch.
import type { StateCreator } from "zustand";
import type { PlaybackPosition } from "../types";
import type { AppState } from "./index";
import type { EventSource } from "./shared";

// Sounds played within the last day count as heard.
export const HEARD_WINDOW_MS = 86_400_000;

export interface AuditionState {
  playhead: number | null;
  playing: boolean;
  heard: Set<number>;
  channels: number[] | null;
  sumMonoSticky: boolean;
  swapLr: boolean;
  reverse: boolean;
  gainDb: number;
  pitchSemitones: number;
}

export type AuditionSlice = AuditionState;

export const auditionInitial = (): AuditionState => ({
  playhead: null,
  playing: false,
  heard: new Set(),
  channels: null,
  sumMonoSticky: false,
  swapLr: false,
  reverse: false,
  gainDb: 0,
  pitchSemitones: 0,
});

export const auditionEvents: EventSource = (set, get) => [
  [
    "playback://position",
    (p: PlaybackPosition) => {
      const s = get();
      if (p.fileId !== null && p.fileId !== undefined && s.selectedId !== null && p.fileId !== s.selectedId) return;
      if (!p.playing && !s.playing) return;
      set({ playhead: p.position, playing: p.playing });
    },
  ],
];

export const createAuditionSlice: StateCreator<AppState, [], [], AuditionSlice> = () => auditionInitial();
