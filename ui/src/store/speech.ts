// Voice input into the query: listening, the partial text while speaking, and the final text
// that becomes the query; a problem names the system settings pane that fixes it.
import type { StateCreator } from "zustand";
import { api, errorMessage } from "../transport/api";
import { keyed, type Keyed } from "../i18n";
import type { AppState } from "./index";
import { hasSoundSettings } from "./start";
import type { EventSource } from "./shared";

export interface SpeechState {
  speechListening: boolean;
  speechError: boolean;
  speechPartial: string | null;
  speechLanguage: string | null;
}

export interface SpeechSlice extends SpeechState {
  toggleSpeech: () => void;
  startSpeech: () => Promise<void>;
  stopSpeech: () => Promise<void>;
  cancelSpeech: () => void;
  setSpeechLanguage: (language: string) => void;
}

export const speechInitial = (): SpeechState => ({
  speechListening: false,
  speechError: false,
  speechPartial: null,
  speechLanguage: null,
});

// The problems the sound settings can fix (the microphone, the default input). A language this
// build does not recognise is no setting: its text points to the language switch instead.
const SPEECH_PANES: Record<string, string> = {
  micDenied: "microphone",
  denied: "speechRecognition",
  restricted: "speechRecognition",
  unavailable: "microphone",
};

// Text still arriving after a cancel is dropped.
let speechCancelled = false;

export function resetSpeech(): void {
  speechCancelled = false;
}

// The topic of the voice input's messages: each speaks of one listen in one language, so a listen
// that works or another voice language ends it.
export const SPEECH_TOPIC = "speech";

// The language the voice input listens in.
export const voiceLanguage = (s: Pick<AppState, "speechLanguage" | "settings">): string | undefined =>
  // The settings are missing while a start-up answer without them is taken.
  s.speechLanguage ?? (s.settings as AppState["settings"] | null)?.language;

export const speechEvents: EventSource = (set, get) => [
  [
    "speech://event",
    (p: { kind: string; text?: string | null; problem?: string | null; detail?: string | null }) => {
      const blank = typeof p.text !== "string" || p.text.trim() === "";
      if (p.kind === "listening") {
        set({ speechListening: true, speechError: false, speechPartial: null });
        get().endTopic(SPEECH_TOPIC);
      } else if (p.kind === "partial") {
        if (!blank && !speechCancelled) set({ speechPartial: p.text as string });
      } else if (p.kind === "final") {
        set({ speechPartial: null });
        get().endTopic(SPEECH_TOPIC);
        if (!blank && !speechCancelled) get().setQuery(p.text as string);
      } else if (p.kind === "stopped") set({ speechListening: false, speechPartial: null });
      else if (p.kind === "error") {
        set({ speechListening: false, speechPartial: null, speechError: true });
        const problem = p.problem || "failed";
        const text: Keyed = keyed(`speech.problem.${problem}`);
        if (problem === "failed" && p.detail) text.after = ` (${p.detail})`;
        // Only where the desktop has sound settings to open; a failure to start them is said too.
        const pane = hasSoundSettings(get()) ? SPEECH_PANES[problem] : undefined;
        get().notify(
          text,
          "error",
          pane
            ? { label: keyed("speech.openSettings"), run: () => void api.openSpeechSettings(pane).catch((e) => get().notify(errorMessage(e), "error")) }
            : undefined,
          SPEECH_TOPIC,
        );
      }
    },
  ],
];

export const createSpeechSlice: StateCreator<AppState, [], [], SpeechSlice> = (set, get) => ({
  ...speechInitial(),

  toggleSpeech: () => {
    if (get().speechListening) void get().stopSpeech();
    else void get().startSpeech();
  },

  startSpeech: async () => {
    speechCancelled = false;
    set({ speechListening: true, speechError: false, speechPartial: null });
    const language = get().speechLanguage ?? get().settings.language;
    try {
      await api.speechStart(language);
    } catch (e) {
      set({ speechListening: false, speechError: true });
      get().notify(errorMessage(e), "error", undefined, SPEECH_TOPIC);
    }
  },

  stopSpeech: async () => {
    try {
      await api.speechStop();
    } catch (e) {
      get().notify(errorMessage(e), "error");
    }
  },

  cancelSpeech: () => {
    speechCancelled = true;
    set({ speechListening: false, speechPartial: null });
    api.speechCancel().catch(() => {});
  },

  setSpeechLanguage: (language) => set({ speechLanguage: language }),
});
