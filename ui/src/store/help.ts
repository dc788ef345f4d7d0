// The help window: the topic asked for (a new request bumps the counter even for the same
// topic) and the topics visited.
import type { StateCreator } from "zustand";
import type { AppState } from "./index";

export interface HelpState {
  helpAnchor: string | null;
  helpSeq: number;
  helpHistory: string[];
}

export type HelpSlice = HelpState;

export const helpInitial = (): HelpState => ({
  helpAnchor: null,
  helpSeq: 0,
  helpHistory: [],
});

export const createHelpSlice: StateCreator<AppState, [], [], HelpSlice> = () => helpInitial();
