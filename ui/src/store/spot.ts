// Spotting into the workstation: the spot mode, and what the backend reports of the fades it
// puts around a spotted clip.
import type { StateCreator } from "zustand";
import { t } from "../i18n";
import type { SpotFades } from "../types";
import type { AppState } from "./index";
import { notifyCoded } from "./notify";
import type { EventSource } from "./shared";

export interface SpotState {
  spotMode: string;
}

export type SpotSlice = SpotState;

export const spotInitial = (): SpotState => ({
  spotMode: "sync",
});

export const spotEvents: EventSource = (_set, get) => [
  ["spot://fades-waiting", () => get().notify(t("spot.fadesLoading"), "info")],
  [
    "spot://fades",
    (p: SpotFades) => {
      const warnings = p.warnings ?? [];
      for (const w of warnings) notifyCoded(get, w, "warn");
      if (p.movedTo) get().notify(t("hotkeys.movedTo", { track: p.movedTo }), "info");
      if (warnings.length === 0 && p.total > 1) get().notify(t("spot.fadesDone", { count: p.total }), "success");
    },
  ],
];

export const createSpotSlice: StateCreator<AppState, [], [], SpotSlice> = () => spotInitial();
