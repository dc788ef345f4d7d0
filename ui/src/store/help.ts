// The help window: the address shown (a new request bumps the counter even for the same
// address, so the viewer scrolls to it again) and the addresses to go back to.
import type { StateCreator } from "zustand";
import type { AppState } from "./index";

export interface HelpState {
  helpAnchor: string | null;
  helpSeq: number;
  helpHistory: string[];
}

export interface HelpSlice extends HelpState {
  // Opens the help afresh at an address, with nothing to go back to.
  openHelp: (address: string) => void;
  // Follows a link or a menu entry from the address the reader is at.
  helpNavigate: (address: string, from: string) => void;
  helpBack: () => void;
  closeHelp: () => void;
}

export const helpInitial = (): HelpState => ({
  helpAnchor: null,
  helpSeq: 0,
  helpHistory: [],
});

export const createHelpSlice: StateCreator<AppState, [], [], HelpSlice> = (set) => ({
  ...helpInitial(),
  openHelp: (address) => set((s) => ({ helpAnchor: address, helpHistory: [], helpSeq: s.helpSeq + 1 })),
  helpNavigate: (address, from) =>
    set((s) => ({ helpAnchor: address, helpHistory: [...s.helpHistory, from], helpSeq: s.helpSeq + 1 })),
  helpBack: () =>
    set((s) =>
      s.helpHistory.length === 0
        ? {}
        : { helpAnchor: s.helpHistory[s.helpHistory.length - 1], helpHistory: s.helpHistory.slice(0, -1), helpSeq: s.helpSeq + 1 },
    ),
  closeHelp: () => set({ helpAnchor: null, helpHistory: [] }),
});
