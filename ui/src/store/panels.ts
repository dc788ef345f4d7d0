// The side panels around the results and the window width they must fit into; their states are
// kept in the settings.
import type { StateCreator } from "zustand";
import { clampPanelWidth, fitPanels, togglePanelState, type PanelState, type Side } from "../model/panels";
import { defaultSettings } from "../model/settings";
import type { AppState } from "./index";

export interface PanelsState {
  rightTab: string;
  windowWidth: number;
}

export interface PanelsSlice extends PanelsState {
  togglePanel: (side: Side) => void;
  setPanelWidth: (side: Side, width: number, save?: boolean) => void;
}

export const panelsInitial = (): PanelsState => ({
  rightTab: "sound",
  windowWidth: 0,
});

// A panel's stored state, or its default when the settings lack it.
export const panelOf = (s: AppState, side: Side): PanelState => {
  const key = side === "left" ? "leftPanel" : "rightPanel";
  const stored: PanelState | undefined = s.settings[key];
  return stored && typeof stored.width === "number" ? stored : defaultSettings()[key];
};

// Which panels show now, for the layout.
export const shownPanels = (s: AppState) => fitPanels(s.windowWidth, panelOf(s, "left"), panelOf(s, "right"));

export const createPanelsSlice: StateCreator<AppState, [], [], PanelsSlice> = (_set, get) => ({
  ...panelsInitial(),

  togglePanel: (side) => {
    const s = get();
    const next = togglePanelState(side, s.windowWidth, panelOf(s, "left"), panelOf(s, "right"));
    s.updateSettings({ leftPanel: next.left, rightPanel: next.right });
  },

  setPanelWidth: (side, width, save = true) => {
    const key = side === "left" ? "leftPanel" : "rightPanel";
    get().updateSettings({ [key]: { ...panelOf(get(), side), width: clampPanelWidth(width) } }, save);
  },
});
