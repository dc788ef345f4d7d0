// The settings: saved on each change unless a drag is still under way; what another window
// changes arrives as an event.
import type { StateCreator } from "zustand";
import { api, errorText } from "../api";
import { defaultSettings } from "../model/settings";
import type { Settings } from "../types";
import type { AppState } from "./index";
import { previewModeChanged } from "./preview";
import type { EventSource } from "./shared";

export interface SettingsState {
  settings: Settings;
}

export interface SettingsSlice extends SettingsState {
  // Resolves once the save has been answered (at once without a save); never rejects.
  updateSettings: (partial: Partial<Settings>, save?: boolean) => Promise<void>;
}

export const settingsInitial = (): SettingsState => ({
  settings: defaultSettings(),
});

export const settingsEvents: EventSource = (set) => [
  [
    "settings://changed",
    (p: Settings) => set((s) => ({ settings: { ...s.settings, afterSpot: p.afterSpot, joystickWindow: p.joystickWindow } })),
  ],
];

export const createSettingsSlice: StateCreator<AppState, [], [], SettingsSlice> = (set, get) => ({
  ...settingsInitial(),

  updateSettings: (partial, save = true) => {
    const before = get().settings;
    const settings = { ...before, ...partial };
    set({ settings });
    previewModeChanged(set, get, before, settings);
    if (!save) return Promise.resolve();
    return api.saveSettings(settings).then(
      () => {},
      (e) => get().notify(errorText(e), "warn"),
    );
  },
});
