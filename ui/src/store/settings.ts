// The settings: every change shows at once and saves the whole record; only the newest save's
// answer (the record as the backend sanitised it) is kept, and a failed newest save puts back
// what the backend holds. What another window changes arrives as an event.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import { defaultSettings } from "../model/settings";
import type { Settings } from "../types";
import type { AppState } from "./index";
import { previewModeChanged } from "./preview";
import { isLatest, nextSeq, type EventSource, type GetState, type SetState } from "./shared";

export interface SettingsState {
  settings: Settings;
}

export interface SettingsSlice extends SettingsState {
  // Resolves once the save has been answered; never rejects.
  saveSettings: (settings: Settings) => Promise<void>;
  // One part changed through saveSettings; with `save` false (a drag under way) only shown.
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

const isRecord = (v: unknown): v is Settings => v !== null && typeof v === "object" && !Array.isArray(v);

// Shows `settings`; a switch between the modes with and without spectrogram reloads the window.
function show(set: SetState, get: GetState, settings: Settings): void {
  const before = get().settings;
  set({ settings });
  previewModeChanged(set, get, before, settings);
}

export const createSettingsSlice: StateCreator<AppState, [], [], SettingsSlice> = (set, get) => ({
  ...settingsInitial(),

  saveSettings: async (settings) => {
    const seq = nextSeq("settings");
    show(set, get, settings);
    try {
      const answer = await api.saveSettings(settings);
      if (isLatest("settings", seq) && isRecord(answer)) show(set, get, answer);
    } catch (e) {
      if (!isLatest("settings", seq)) return;
      try {
        const stored = await api.getSettings();
        if (isLatest("settings", seq) && isRecord(stored)) show(set, get, stored);
      } catch {
        // the save's own failure is what the user needs to see
      }
      get().notify(errorMessage(e), "error");
    }
  },

  updateSettings: (partial, save = true) => {
    const settings = { ...get().settings, ...partial };
    if (save) return get().saveSettings(settings);
    // A live drag is newer than any save still out: that save's answer must not undo it.
    nextSeq("settings");
    show(set, get, settings);
    return Promise.resolve();
  },
});
