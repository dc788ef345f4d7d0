// The page's one state store, one slice per area; every view reads its fields through
// selectors and acts through its actions.
//
// A new area adds one file here like the others: its fields and their first values
// (`…Initial`), its `create…Slice`, and, when it has them, its native events (`…Events`) and a
// `reset…` for its timers. Then it joins each list below: AppState, initialState, the event
// sources, useStore and resetStore.
import { create } from "zustand";
import { auditionEvents, auditionInitial, createAuditionSlice, resetAudition, type AuditionSlice } from "./audition";
import { catalogueEvents, catalogueInitial, createCatalogueSlice, resetCatalogue, type CatalogueSlice } from "./catalogue";
import { createDialogsSlice, dialogsInitial, type DialogsSlice } from "./dialogs";
import { createHelpSlice, helpInitial, type HelpSlice } from "./help";
import { createJoystickSlice, joystickEvents, joystickInitial, type JoystickSlice } from "./joystick";
import { createNotifySlice, notifyInitial, resetNotify, type NotifySlice } from "./notify";
import { createPanelsSlice, panelsInitial, type PanelsSlice } from "./panels";
import { createPreviewSlice, previewInitial, resetPreview, type PreviewSlice } from "./preview";
import { createSearchSlice, resetSearch, searchInitial, type SearchSlice } from "./search";
import { createSelectionSlice, resetSelection, selectionInitial, type SelectionSlice } from "./selection";
import { createSettingsSlice, settingsEvents, settingsInitial, type SettingsSlice } from "./settings";
import type { EventSource } from "./shared";
import { createSpeechSlice, resetSpeech, SPEECH_TOPIC, speechEvents, speechInitial, type SpeechSlice, voiceLanguage } from "./speech";
import { createSpotSlice, spotEvents, spotInitial, type SpotSlice } from "./spot";
import { createStartSlice, resetStart, startEvents, startInitial, type StartSlice } from "./start";
import { createWorkstationSlice, workstationEvents, workstationInitial, type WorkstationSlice } from "./workstation";

export type AppState = StartSlice &
  NotifySlice &
  CatalogueSlice &
  WorkstationSlice &
  SettingsSlice &
  PanelsSlice &
  SearchSlice &
  SelectionSlice &
  PreviewSlice &
  AuditionSlice &
  SpotSlice &
  JoystickSlice &
  DialogsSlice &
  HelpSlice &
  SpeechSlice;

// The fields alone, as the store starts.
export const initialState = () => ({
  ...startInitial(),
  ...notifyInitial(),
  ...catalogueInitial(),
  ...workstationInitial(),
  ...settingsInitial(),
  ...panelsInitial(),
  ...searchInitial(),
  ...selectionInitial(),
  ...previewInitial(),
  ...auditionInitial(),
  ...spotInitial(),
  ...joystickInitial(),
  ...dialogsInitial(),
  ...helpInitial(),
  ...speechInitial(),
});

// The native events each area follows; start-up subscribes them all.
const events: EventSource[] = [
  startEvents,
  auditionEvents,
  catalogueEvents,
  workstationEvents,
  joystickEvents,
  speechEvents,
  settingsEvents,
  spotEvents,
];

export const useStore = create<AppState>()((...a) => ({
  ...createStartSlice(events)(...a),
  ...createNotifySlice(...a),
  ...createCatalogueSlice(...a),
  ...createWorkstationSlice(...a),
  ...createSettingsSlice(...a),
  ...createPanelsSlice(...a),
  ...createSearchSlice(...a),
  ...createSelectionSlice(...a),
  ...createPreviewSlice(...a),
  ...createAuditionSlice(...a),
  ...createSpotSlice(...a),
  ...createJoystickSlice(...a),
  ...createDialogsSlice(...a),
  ...createHelpSlice(...a),
  ...createSpeechSlice(...a),
}));

// A voice message speaks of the language it was given for: another voice language ends it,
// whether chosen in the search bar or followed from the interface's language.
useStore.subscribe((s, before) => {
  if (voiceLanguage(s) !== voiceLanguage(before)) s.endTopic(SPEECH_TOPIC);
});

// Back to the first state, for tests: fields, notification ids, timers and subscriptions.
export function resetStore(): void {
  resetStart();
  resetNotify();
  resetCatalogue();
  resetSearch();
  resetSelection();
  resetPreview();
  resetAudition();
  resetSpeech();
  useStore.setState(initialState());
}

export { emptyFilter } from "../model/filters";
export { COLLECTION_COLORS, type CollectionData, type RightTab } from "./catalogue";
export { defaultSettings } from "../model/settings";
export { KEPT_NOTIFICATIONS, MESSAGE_CLEAR_MS, type Notification, type Severity } from "./notify";
export { panelOf, shownPanels } from "./panels";
export { PAGE_SIZE, SEARCH_DEBOUNCE_MS, WARM_DELAY_MS } from "./search";
export { AUTO_SELECT_MS, pageSignals } from "./selection";
export { ANTICIPATE_MS, RELOAD_MS, SYNC_DELAY_MS, SYNC_RETRY_MS, syncSourceLabel, type OpenOptions } from "./preview";
export { GAIN_SAVE_MS, LOOP_UPDATE_MS, type ChannelChoice } from "./audition";
export { isLatest, nextSeq, type Family } from "./shared";
