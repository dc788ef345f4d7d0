// What decides a spot, worked out from the page's state: whether a fill is pending and the
// envelope is in force, the two requests, the handle band and the fades drawn on the wave.
import type { DawState, Json, Settings } from "../types";
import { rateOf } from "../views/preview/values";

export const HANDLES_MS_MAX = 600_000;
export const HANDLES_FRAMES_MAX = 432_000;

type Handles = Settings["handles"];
type Fade = Settings["fades"]["sync"];

// The fields of the store a spot is made of.
export interface SpotSource {
  settings: Settings;
  daw: DawState | null;
  selection: { start: number; end: number; sync: number };
  spotMode: string;
  channels: { enabled: number[]; sumMono: boolean } | null;
  swapLr: boolean;
  reverse: boolean;
  pitchSemitones: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Number.isFinite(v) ? v : 0));

// The session's frame rate while it is linked and knows one, else null.
export const sessionFrameRate = (daw: DawState | null): number | null =>
  daw !== null && daw.link === "connected" && daw.frameRate > 0 ? daw.frameRate : null;

// The workstation's timeline range in session samples; 0 when it has none or is not linked.
export const fillRange = (daw: DawState | null): number =>
  daw !== null && daw.link === "connected" ? Math.max(0, daw.selectionEnd - daw.cursor) : 0;

export const fillPending = (daw: DawState | null): boolean => fillRange(daw) > 0;

// The attack and release envelope replaces handles and edge fades, except in a repeat fill.
export const arInForce = (s: Pick<SpotSource, "settings" | "daw">): boolean =>
  s.settings.envelope.enabled && s.settings.envelope.ms > 0 && !(fillPending(s.daw) && s.settings.fillRepeat);

function processing(s: SpotSource) {
  const { normalize } = s.settings;
  return {
    swapLr: s.swapLr,
    reverse: s.reverse,
    normalizeDbfs: normalize.enabled ? normalize.targetDbfs : null,
    rate: rateOf(s.pitchSemitones),
  };
}

const envelopeOf = (s: SpotSource) => (s.settings.envelope.enabled ? { ms: s.settings.envelope.ms, shape: s.settings.envelope.shape } : null);

export function spotRequest(s: SpotSource, fileId: number): Json {
  const { settings, selection } = s;
  return {
    fileId,
    selectionStart: selection.start,
    selectionEnd: selection.end,
    syncPoint: selection.sync,
    mode: s.spotMode,
    handles: settings.handles,
    fades: settings.fades,
    neighbours: settings.neighbours,
    channelFit: settings.channelFit,
    channels: s.channels,
    repeat: settings.fillRepeat,
    envelope: envelopeOf(s),
    processing: processing(s),
  } as unknown as Json;
}

export function exportRequest(s: SpotSource, fileId: number): Json {
  const { start, end } = s.selection;
  return {
    fileId,
    selectionStart: Math.min(start, end),
    selectionEnd: Math.max(start, end),
    handles: s.settings.handles,
    channels: s.channels,
    envelope: envelopeOf(s),
    processing: processing(s),
  } as unknown as Json;
}

// The handle length in ms: frames go through the session's frame rate (null when it has none).
export function handlesMs(handles: Handles, fps: number | null): number | null {
  if (handles.unit === "frames") {
    if (fps === null) return null;
    return clamp((clamp(handles.frames, 0, HANDLES_FRAMES_MAX) / fps) * 1000, 0, HANDLES_MS_MAX);
  }
  return clamp(handles.ms, 0, HANDLES_MS_MAX);
}

export interface HandlesBand {
  from: number;
  to: number;
  clipped: boolean; // the file's edge cut a side short
}

// The sound around the selection that goes with the spot, in the sound's samples; null for none.
export function handlesBand(s: Pick<SpotSource, "settings" | "daw" | "selection">, duration: number, sampleRate: number): HandlesBand | null {
  if (arInForce(s)) return null;
  const { handles } = s.settings;
  if (handles.wholeFile) return { from: 0, to: duration, clipped: false };
  const ms = handlesMs(handles, sessionFrameRate(s.daw));
  if (ms === null || ms <= 0 || !(sampleRate > 0)) return null;
  const n = Math.round((ms / 1000) * sampleRate);
  const from = s.selection.start - n;
  const to = s.selection.end + n;
  return { from: Math.max(0, from), to: Math.min(duration, to), clipped: from < 0 || to > duration };
}

export interface EdgeFade {
  kind: "sync" | "fill";
  length: number;
  unit: string;
  placement: string;
  likeHandles: boolean;
}

// The fade at the spot's edges: the fill profile for a pending fill, else the sync profile,
// whose "like handles" takes the handles' length and unit.
export function edgeFade(s: Pick<SpotSource, "settings" | "daw">): EdgeFade {
  const fill = fillPending(s.daw);
  const profile: Fade = fill ? s.settings.fades.fill : s.settings.fades.sync;
  let { length, unit } = profile;
  const likeHandles = !fill && profile.likeHandles;
  if (likeHandles) {
    const { handles } = s.settings;
    unit = handles.unit;
    length = handles.wholeFile ? 0 : unit === "frames" ? handles.frames : handles.ms;
  }
  length = clamp(length, 0, unit === "frames" ? HANDLES_FRAMES_MAX : HANDLES_MS_MAX);
  return { kind: fill ? "fill" : "sync", length, unit, placement: profile.placement, likeHandles };
}

export interface FadeGeometry {
  fades: Array<{ from: number; to: number; rising: boolean }>;
  // What the label says: the length in its unit and whether the fades lie inside.
  label: { count: number; unit: "frames" | "ms"; inside: boolean };
  envelope: { attack: { from: number; to: number }; release: { from: number; to: number }; shape: string } | null;
}

// The fades drawn on the wave, in the sound's samples; null when there are none.
export function fadeGeometry(s: Pick<SpotSource, "settings" | "daw" | "selection">, sampleRate: number): FadeGeometry | null {
  if (!(sampleRate > 0)) return null;
  const { start, end } = s.selection;
  const inside = (length: number) => {
    const m = Math.min(length, (end - start) / 2);
    return [
      { from: start, to: start + m, rising: true },
      { from: end - m, to: end, rising: false },
    ];
  };
  if (arInForce(s)) {
    const { ms, shape } = s.settings.envelope;
    const length = Math.round((ms / 1000) * sampleRate);
    if (length <= 0) return null;
    const fades = inside(length);
    return {
      fades,
      label: { count: ms, unit: "ms", inside: true },
      envelope: { attack: { from: fades[0].from, to: fades[0].to }, release: { from: fades[1].from, to: fades[1].to }, shape },
    };
  }
  const fade = edgeFade(s);
  const fps = sessionFrameRate(s.daw);
  const seconds = fade.unit === "frames" ? (fps === null ? 0 : fade.length / fps) : fade.length / 1000;
  const length = Math.round(seconds * sampleRate);
  if (length <= 0) return null;
  const plus = fade.placement !== "minus";
  const fades = plus
    ? [
        { from: start - length, to: start, rising: true },
        { from: end, to: end + length, rising: false },
      ]
    : inside(length);
  return { fades, label: { count: fade.length, unit: fade.unit === "frames" ? "frames" : "ms", inside: !plus }, envelope: null };
}

// Where the clip's alignment point lies from the selection start, by spot mode.
export function landingOffset(selection: SpotSource["selection"], mode: string): number {
  const at = mode === "start" ? selection.start : mode === "end" ? selection.end : selection.sync;
  return at - selection.start;
}
