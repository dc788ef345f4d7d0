// Listening to the selected sound: where it plays, what was heard lately, and the audition's
// loop, channels, gain, pitch and listening processing. Every command is sent without waiting;
// a failure shows as a warning unless said otherwise.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import { propsOf } from "../model/rows";
import type { PlaybackPosition } from "../types";
import { BRIGHTNESS_RANGE, GAIN_RANGE, onRange, PITCH_RANGE, rateOf } from "../views/preview/values";
import type { AppState } from "./index";
import { stopTimer, type EventSource, type GetState } from "./shared";

// Sounds played within the last day count as heard.
export const HEARD_WINDOW_MS = 86_400_000;
// A moved selection edge re-sends the loop once the edge rests this long.
export const LOOP_UPDATE_MS = 120;
// The gain is saved in the settings once the fader rests this long.
export const GAIN_SAVE_MS = 400;

// null: every channel on, none summed.
export type ChannelChoice = { enabled: number[]; sumMono: boolean } | null;

export interface AuditionState {
  playhead: number | null;
  playing: boolean;
  heard: Set<number>;
  channels: ChannelChoice;
  sumMonoSticky: boolean;
  swapLr: boolean;
  reverse: boolean;
  gainDb: number;
  pitchSemitones: number;
}

export interface AuditionSlice extends AuditionState {
  play: () => void;
  stop: () => void;
  toStart: () => void;
  setPlayhead: (sample: number) => void;
  clickWave: (sample: number) => void;
  selectionDone: () => void;
  setLoopPlayback: (on: boolean) => void;
  setAutoAudition: (on: boolean) => void;
  setPreviewMode: (mode: string) => void;
  setSpectroBrightness: (value: number) => void;
  setGainDb: (value: number) => void;
  nudgeGain: (steps: number) => void;
  setPitchSemitones: (value: number) => void;
  nudgePitch: (steps: number) => void;
  setPitchMode: (mode: string) => void;
  toggleChannel: (index: number, solo?: boolean) => void;
  setSumMono: (on: boolean) => void;
  setSwapLr: (on: boolean) => void;
  setReverse: (on: boolean) => void;
  setNormalize: (on: boolean) => void;
}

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

let loopTimer: ReturnType<typeof setTimeout> | null = null;
let gainTimer: ReturnType<typeof setTimeout> | null = null;
// Only the newest play's failure may stop the page's playing flag.
let playSeq = 0;
// Set from the page's stop until its next play: a position tick already on its way would turn
// `playing` back on, and the controller's report of the stop (position 0) would then move the
// playhead home.
let stopped = false;

export function markStopped(): void {
  stopped = true;
}

export function stopLoopUpdate(): void {
  loopTimer = stopTimer(loopTimer);
}

export function resetAudition(): void {
  stopLoopUpdate();
  gainTimer = stopTimer(gainTimer);
  playSeq = 0;
  stopped = false;
}

// The loop of the current selection (the whole file when it is empty), or null with looping off.
export function loopRegion(s: AppState): { start: number; end: number } | null {
  const props = propsOf(s.selectedRow);
  if (!s.settings.loopPlayback || !props) return null;
  const { start, end } = s.selection;
  return end > start ? { start: Math.min(start, end), end: Math.max(start, end) } : { start: 0, end: props.duration };
}

// A selection edge moved: while looping, the new region goes out once the edge rests.
export function scheduleLoopUpdate(get: GetState): void {
  stopLoopUpdate();
  loopTimer = setTimeout(() => {
    loopTimer = null;
    const s = get();
    if (s.playing && s.settings.loopPlayback) api.setLoop(loopRegion(s)).catch((e) => s.notify(errorMessage(e), "warn"));
  }, LOOP_UPDATE_MS);
}

// Sorted, distinct and within the file; every channel on without summing is null.
function choice(enabled: number[], sumMono: boolean, channels: number): ChannelChoice {
  const on = [...new Set(enabled.filter((c) => Number.isInteger(c) && c >= 0 && c < channels))].sort((a, b) => a - b);
  return on.length === channels && !sumMono ? null : { enabled: on, sumMono };
}

export const auditionEvents: EventSource = (set, get) => [
  [
    "playback://position",
    (p: PlaybackPosition) => {
      const s = get();
      if (stopped) return;
      if (p.fileId !== null && p.fileId !== undefined && s.selectedId !== null && p.fileId !== s.selectedId) return;
      if (!p.playing && !s.playing) return;
      set({ playhead: p.position, playing: p.playing });
    },
  ],
];

export const createAuditionSlice: StateCreator<AppState, [], [], AuditionSlice> = (set, get) => {
  const warn = (e: unknown) => get().notify(errorMessage(e), "warn");
  const sendListening = () => {
    const s = get();
    api.setListenProcessing(s.swapLr, s.reverse).catch(warn);
  };
  const setChannels = (next: ChannelChoice) => {
    set({ channels: next });
    api.setChannels(next).catch(warn);
  };

  return {
    ...auditionInitial(),

    play: () => {
      const s = get();
      const props = propsOf(s.selectedRow);
      if (s.selectedId === null || !props) return;
      const d = props.duration;
      const lower = Math.max(0, Math.min(s.selection.start, s.selection.end));
      const from = s.reverse
        ? s.playhead !== null && s.playhead > 0
          ? Math.min(s.playhead, d)
          : d
        : s.playhead !== null && s.playhead < d
          ? s.playhead
          : lower;
      const fileId = s.selectedId;
      stopped = false;
      stopLoopUpdate();
      api.setLoop(loopRegion(s)).catch(warn);
      set((now) => ({ playing: true, playhead: from, heard: new Set(now.heard).add(fileId) }));
      const seq = ++playSeq;
      api.play(fileId, from, s.channels).catch((e) => {
        if (seq === playSeq) set({ playing: false });
        warn(e);
      });
    },

    stop: () => {
      const s = get();
      if (s.playing && s.settings.spaceAfterStop === "fromStart") set({ playhead: 0 });
      set({ playing: false });
      stopped = true;
      api.stop().catch(warn);
    },

    toStart: () => {
      const s = get();
      set({ playhead: s.selection.start });
      if (s.playing) api.seek(s.selection.start).catch(warn);
    },

    setPlayhead: (sample) => {
      set({ playhead: sample });
      if (get().playing) api.seek(sample).catch(() => {});
    },

    clickWave: (sample) => {
      const props = propsOf(get().selectedRow);
      if (!props) return;
      set({ playhead: Math.min(props.duration, Math.max(0, Math.round(sample))) });
      const s = get();
      if (!s.playing && s.settings.playOnClick) s.play();
    },

    selectionDone: () => {
      const s = get();
      if (s.playing || !s.settings.playOnClick) return;
      set({ playhead: Math.max(0, Math.min(s.selection.start, s.selection.end)) });
      get().play();
    },

    setLoopPlayback: (on) => {
      get().updateSettings({ loopPlayback: on });
      const s = get();
      if (s.playing) {
        stopLoopUpdate();
        api.setLoop(on ? loopRegion(s) : null).catch(warn);
      }
    },

    setAutoAudition: (on) => get().updateSettings({ autoAudition: on }),
    setPreviewMode: (mode) => get().updateSettings({ previewMode: mode }),
    setSpectroBrightness: (value) => get().updateSettings({ spectroBrightness: onRange(BRIGHTNESS_RANGE, value, true) }),
    setPitchMode: (mode) => get().updateSettings({ pitchMode: mode }),
    setNormalize: (on) => get().updateSettings({ normalize: { ...get().settings.normalize, enabled: on } }),

    setGainDb: (value) => {
      const db = onRange(GAIN_RANGE, value, true);
      set({ gainDb: db });
      api.setGain(db).catch(warn);
      gainTimer = stopTimer(gainTimer);
      gainTimer = setTimeout(() => {
        gainTimer = null;
        const s = get();
        if (s.settings.auditionGainDb !== s.gainDb) s.updateSettings({ auditionGainDb: s.gainDb });
      }, GAIN_SAVE_MS);
    },

    nudgeGain: (steps) => get().setGainDb(onRange(GAIN_RANGE, get().gainDb) + steps * GAIN_RANGE.step),

    setPitchSemitones: (value) => {
      const v = onRange(PITCH_RANGE, value, true);
      set({ pitchSemitones: v });
      api.setRate(rateOf(v)).catch(warn);
    },

    nudgePitch: (steps) => get().setPitchSemitones(onRange(PITCH_RANGE, get().pitchSemitones) + steps * PITCH_RANGE.step),

    toggleChannel: (index, solo = false) => {
      const s = get();
      const props = propsOf(s.selectedRow);
      if (!props || index < 0 || index >= props.channels) return;
      const all = Array.from({ length: props.channels }, (_, i) => i);
      const enabled = s.channels?.enabled ?? all;
      const sumMono = s.channels?.sumMono ?? false;
      let next: number[];
      if (solo) next = enabled.length === 1 && enabled[0] === index ? all : [index];
      else if (enabled.includes(index)) {
        if (enabled.length === 1) return; // the last one on stays on
        next = enabled.filter((c) => c !== index);
      } else next = [...enabled, index];
      setChannels(choice(next, sumMono, props.channels));
    },

    setSumMono: (on) => {
      const s = get();
      const props = propsOf(s.selectedRow);
      set({ sumMonoSticky: on });
      if (!props) return;
      const all = Array.from({ length: props.channels }, (_, i) => i);
      setChannels(choice(s.channels?.enabled ?? all, on, props.channels));
    },

    setSwapLr: (on) => {
      set({ swapLr: on });
      sendListening();
    },

    setReverse: (on) => {
      set({ reverse: on });
      sendListening();
    },
  };
};
