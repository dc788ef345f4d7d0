// Spotting into the workstation and exporting into the export folder: the spot mode, the two
// requests built from the store, the report of a spot, and what the backend reports of the fades
// it puts around a spotted clip afterwards.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import { keyed, renderMessage, t } from "../i18n";
import { propsOf } from "../model/rows";
import { exportRequest, spotRequest } from "../model/spot";
import { lengthText, timecodeText } from "../model/timecode";
import type { ExportResult, SpotFades, SpotResult } from "../types";
import type { AppState } from "./index";
import { notifyCoded, type Severity } from "./notify";
import type { EventSource } from "./shared";

export type SpotMode = "start" | "sync" | "end";

export interface SpotState {
  spotMode: string;
}

// The answer of "spot", as far as the report reads it.
export type SpotAnswer = Pick<
  SpotResult,
  "trackName" | "cursor" | "sampleRate" | "frameRate" | "fill" | "overClip" | "trimmedBefore" | "trimmedAfter" | "channelFit" | "whole" | "fadesPending" | "movedTo" | "warnings"
>;

export interface SpotSlice extends SpotState {
  spotSelected: () => Promise<SpotResult | null>;
  spotAndTell: () => Promise<void>;
  exportSelected: () => Promise<void>;
  chooseExportFolder: () => Promise<void>;
  setSpotMode: (mode: SpotMode) => void;
}

export const spotInitial = (): SpotState => ({
  spotMode: "sync",
});

// The notifications that tell what a spot did, in order: the main line with its notes, a short
// last copy of a fill, and the warnings of the run.
export function spotReport(a: SpotAnswer): Array<{ text: string; severity: Severity }> {
  const rate = a.sampleRate;
  const fps = a.frameRate;
  const length = (samples: number) => lengthText(samples, rate, fps);
  const position = timecodeText(a.fill ? a.fill.rangeStart : a.cursor, rate, fps);
  let main = a.fill
    ? t("preview.fillDone", {
        track: a.trackName,
        position,
        length: length(Math.max(0, a.fill.rangeEnd - a.fill.rangeStart)),
        count: a.fill.copies,
      })
    : t("preview.spotDone", { track: a.trackName, position });
  const notes: string[] = [];
  if (a.overClip) notes.push(t("preview.spotOverClip"));
  else if (a.trimmedBefore > 0 || a.trimmedAfter > 0) notes.push(t("preview.spotTrimmed"));
  if (a.channelFit) notes.push(t(`preview.fit_${a.channelFit}`));
  if (a.whole) notes.push(t("preview.spotWhole"));
  if (a.fadesPending) notes.push(t("preview.spotFadesPending"));
  if (a.movedTo) notes.push(`→ ${a.movedTo}`);
  for (const note of notes) main += ` · ${note}`;
  const out: Array<{ text: string; severity: Severity }> = [{ text: main, severity: "success" }];
  if (a.fill && a.fill.shortBy > 0) out.push({ text: t("preview.fillShort", { short: length(a.fill.shortBy) }), severity: "info" });
  const warnings = a.warnings ?? [];
  if (warnings.length > 0)
    out.push({ text: t("preview.spotAfterWarnings", { text: warnings.map(renderMessage).join("; ") }), severity: "warn" });
  return out;
}

const lastPart = (path: string) => path.split(/[/\\]/).filter((p) => p !== "").pop() ?? path;

export const spotEvents: EventSource = (_set, get) => [
  ["spot://fades-waiting", () => get().notify(keyed("spot.fadesLoading"), "info")],
  [
    "spot://fades",
    (p: SpotFades) => {
      const warnings = p.warnings ?? [];
      for (const w of warnings) notifyCoded(get, w, "warn");
      if (p.movedTo) get().notify(keyed("hotkeys.movedTo", { track: p.movedTo }), "info");
      if (warnings.length === 0 && p.total > 1) get().notify(keyed("spot.fadesDone", { count: p.total }), "success");
    },
  ],
];

export const createSpotSlice: StateCreator<AppState, [], [], SpotSlice> = (set, get) => ({
  ...spotInitial(),

  spotSelected: async () => {
    const s = get();
    if (s.selectedId === null || propsOf(s.selectedRow) === null) return null;
    try {
      const answer = await api.spot(spotRequest(s, s.selectedId));
      get().stop();
      return answer;
    } catch (e) {
      get().notify(errorMessage(e), "error");
      return null;
    }
  },

  spotAndTell: async () => {
    const answer = await get().spotSelected();
    if (answer) for (const { text, severity } of spotReport(answer)) get().notify(text, severity);
  },

  exportSelected: async () => {
    const s = get();
    if (s.selectedId === null || propsOf(s.selectedRow) === null) return;
    if (!s.settings.exportFolder) {
      s.notify(keyed("export.noFolder"), "warn");
      return;
    }
    try {
      const answer: Partial<ExportResult> | null = await api.exportToFolder(exportRequest(s, s.selectedId));
      get().stop();
      const name = lastPart(String(answer?.path ?? ""));
      get().notify(keyed(answer?.copied === true ? "export.copied" : "export.rendered", { name }), "success");
    } catch (e) {
      get().notify(errorMessage(e), "error");
    }
  },

  chooseExportFolder: async () => {
    try {
      const path = await api.chooseExportFolder();
      // The backend has stored it already; the page only keeps its copy in step.
      if (typeof path === "string") get().updateSettings({ exportFolder: path }, false);
    } catch (e) {
      get().notify(errorMessage(e), "error");
    }
  },

  setSpotMode: (mode) => set({ spotMode: mode }),
});
