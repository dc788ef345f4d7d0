// Which dialogs are open (settings, history, glossary) and the history dialog's own state.
import type { StateCreator } from "zustand";
import type { AppState } from "./index";

export interface DialogsState {
  settingsOpen: boolean;
  historyOpen: boolean;
  glossaryOpen: boolean;
  historyStars: Record<string, number>;
}

export type DialogsSlice = DialogsState;

export const dialogsInitial = (): DialogsState => ({
  settingsOpen: false,
  historyOpen: false,
  glossaryOpen: false,
  historyStars: {},
});

export const createDialogsSlice: StateCreator<AppState, [], [], DialogsSlice> = () => dialogsInitial();
