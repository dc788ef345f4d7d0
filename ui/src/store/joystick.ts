// The joystick: its steps from the main window, its window's open state, which the header button
// and the window's own events both change, its refusals, the spot it asks for, and what follows
// a spot.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import type { JoyDirection, JoystickResult } from "../types";
import type { AppState } from "./index";
import { notifyCoded } from "./notify";
import { isLatest, nextSeq, type EventSource } from "./shared";

export interface JoystickState {
  joystickOpen: boolean;
}

export type AfterSpot = "none" | "down" | "up" | "right";

export interface JoystickSlice extends JoystickState {
  joystick: (direction: JoyDirection) => Promise<void>;
  toggleJoystickWindow: () => Promise<void>;
  pressAfterSpot: (mode: Exclude<AfterSpot, "none">) => Promise<void>;
}

// Pressing the lit mode turns it off; pressing another turns that one on.
export const nextAfterSpot = (current: string, pressed: string): string => (current === pressed ? "none" : pressed);

export const joystickInitial = (): JoystickState => ({
  joystickOpen: false,
});

export const joystickEvents: EventSource = (set, get) => [
  [
    "joystick://result",
    (p: JoystickResult) => {
      if (p.outcome === "refused" && p.message) notifyCoded(get, p.message, "warn");
    },
  ],
  ["joystick://spot", () => void get().spotAndTell()],
  [
    "joystick://window",
    (open: boolean) => {
      // Newer than any answer still on its way.
      nextSeq("joystick");
      set({ joystickOpen: open === true });
    },
  ],
];

export const createJoystickSlice: StateCreator<AppState, [], [], JoystickSlice> = (set, get) => ({
  ...joystickInitial(),

  // The result comes back as "joystick://result" as well, which shows a refusal.
  joystick: async (direction) => {
    try {
      await api.joystick(direction, false);
    } catch (e) {
      get().notify(errorMessage(e), "warn");
    }
  },

  pressAfterSpot: async (mode) => {
    try {
      const answer = await api.setAfterSpot(nextAfterSpot(get().settings.afterSpot, mode));
      const afterSpot = answer?.afterSpot;
      if (typeof afterSpot === "string") set((s) => ({ settings: { ...s.settings, afterSpot } }));
    } catch (e) {
      get().notify(errorMessage(e), "error");
    }
  },

  toggleJoystickWindow: async () => {
    try {
      const seq = nextSeq("joystick");
      const open = await api.toggleJoystickWindow();
      if (isLatest("joystick", seq)) set({ joystickOpen: open === true });
    } catch {
      // The header button stays as the last known state; the window event corrects it.
    }
  },
});
