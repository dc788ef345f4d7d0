// The workstation link as the backend reports it, and the watch the backend keeps on it while
// the window shows.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import type { DawState } from "../types";
import type { AppState } from "./index";
import type { EventSource, GetState } from "./shared";

export interface WorkstationState {
  daw: DawState | null;
}

export type WorkstationSlice = WorkstationState;

export const workstationInitial = (): WorkstationState => ({
  daw: null,
});

export const workstationEvents: EventSource = (set) => [["daw://state", (p: DawState) => set({ daw: p })]];

// A hidden window needs no fresh workstation state; the returned function stops following.
export function watchVisibility(get: GetState): () => void {
  if (typeof document === "undefined") return () => {};
  const send = () => {
    api.setDawWatch(!document.hidden).catch((e) => get().notify(errorMessage(e), "warn"));
  };
  document.addEventListener("visibilitychange", send);
  send();
  return () => document.removeEventListener("visibilitychange", send);
}

export const createWorkstationSlice: StateCreator<AppState, [], [], WorkstationSlice> = () => workstationInitial();
