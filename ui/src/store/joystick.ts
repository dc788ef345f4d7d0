// The joystick: its window's open state, which the header button and the window's own events
// both change, its refusals, and the spot it asks for.
import type { StateCreator } from "zustand";
import { api } from "../api";
import type { JoystickResult } from "../types";
import type { AppState } from "./index";
import { notifyCoded } from "./notify";
import { isLatest, nextSeq, type EventSource } from "./shared";

export interface JoystickState {
  joystickOpen: boolean;
}

export interface JoystickSlice extends JoystickState {
  runJoystickSpot: () => void;
  toggleJoystickWindow: () => Promise<void>;
}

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
  ["joystick://spot", () => get().runJoystickSpot()],
  [
    "joystick://window",
    (open: boolean) => {
      // Newer than any answer still on its way.
      nextSeq("joystick");
      set({ joystickOpen: open === true });
    },
  ],
];

export const createJoystickSlice: StateCreator<AppState, [], [], JoystickSlice> = (set) => ({
  ...joystickInitial(),

  runJoystickSpot: () => {},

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
