// The notifications and the message line: an equal repeat folds into the last one with a count,
// the log keeps the latest few, and the line clears itself unless it shows an error. A message is
// kept by its key (or its code) and put into words when shown, so it follows the language; one
// given with a topic goes from the line when its situation ends.
import type { StateCreator } from "zustand";
import { type MessageText, wordsOf } from "../i18n";
import type { AppState } from "./index";
import { stopTimer, type GetState } from "./shared";

export type Severity = "info" | "success" | "warn" | "error";

export interface Notification {
  id: number;
  // The words when it came; the views show `source` in the current language.
  text: string;
  source: MessageText;
  severity: Severity;
  count: number;
  stamp: number;
  action?: { label: MessageText; run: () => void };
  topic?: string;
}

export const KEPT_NOTIFICATIONS = 30;
export const MESSAGE_CLEAR_MS = 6000;

export interface NotifyState {
  notifications: Notification[];
  message: Notification | null;
}

export interface NotifySlice extends NotifyState {
  notify: (text: MessageText, severity?: Severity, action?: Notification["action"], topic?: string) => void;
  clearMessage: (id?: number) => void;
  // The situation a topic names has ended: its message leaves the line.
  endTopic: (topic: string) => void;
}

export const notifyInitial = (): NotifyState => ({
  notifications: [],
  message: null,
});

let nextNotificationId = 1;
let clearTimer: ReturnType<typeof setTimeout> | null = null;

export function resetNotify(): void {
  clearTimer = stopTimer(clearTimer);
  nextNotificationId = 1;
}

// A coded message text from the backend, shown in the current language.
export const notifyCoded = (get: GetState, text: string, severity: Severity) => get().notify(text, severity);

export const createNotifySlice: StateCreator<AppState, [], [], NotifySlice> = (set, get) => ({
  ...notifyInitial(),

  notify: (source, severity = "info", action, topic) => {
    const text = wordsOf(source);
    const list = get().notifications;
    const last = list[list.length - 1];
    let shown: Notification;
    let next: Notification[];
    if (last && last.text === text && last.severity === severity) {
      shown = { ...last, source, count: last.count + 1, stamp: Date.now(), action: action ?? last.action, topic };
      next = [...list.slice(0, -1), shown];
    } else {
      shown = { id: nextNotificationId++, text, source, severity, count: 1, stamp: Date.now(), action, topic };
      next = [...list, shown].slice(-KEPT_NOTIFICATIONS);
    }
    set({ notifications: next, message: shown });
    // One timer for the line, restarted by each message; an error stays until clicked.
    clearTimer = stopTimer(clearTimer);
    if (severity !== "error") {
      const id = shown.id;
      clearTimer = setTimeout(() => {
        clearTimer = null;
        get().clearMessage(id);
      }, MESSAGE_CLEAR_MS);
    }
  },

  clearMessage: (id) => {
    const m = get().message;
    if (id === undefined || (m !== null && m.id === id)) set({ message: null });
  },

  endTopic: (topic) => {
    if (get().message?.topic === topic) set({ message: null });
  },
});
