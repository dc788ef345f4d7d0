// The notifications and the message line: an equal repeat folds into the last one with a count,
// the log keeps the latest few, and the line clears itself unless it shows an error.
import type { StateCreator } from "zustand";
import { renderMessage } from "../i18n";
import type { AppState } from "./index";
import { stopTimer, type GetState } from "./shared";

export type Severity = "info" | "success" | "warn" | "error";

export interface Notification {
  id: number;
  text: string;
  severity: Severity;
  count: number;
  stamp: number;
  action?: { label: string; run: () => void };
}

export const KEPT_NOTIFICATIONS = 30;
export const MESSAGE_CLEAR_MS = 6000;

export interface NotifyState {
  notifications: Notification[];
  message: Notification | null;
}

export interface NotifySlice extends NotifyState {
  notify: (text: string, severity?: Severity, action?: Notification["action"]) => void;
  clearMessage: (id?: number) => void;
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
export const notifyCoded = (get: GetState, text: string, severity: Severity) => get().notify(renderMessage(text), severity);

export const createNotifySlice: StateCreator<AppState, [], [], NotifySlice> = (set, get) => ({
  ...notifyInitial(),

  notify: (text, severity = "info", action) => {
    const list = get().notifications;
    const last = list[list.length - 1];
    let shown: Notification;
    let next: Notification[];
    if (last && last.text === text && last.severity === severity) {
      shown = { ...last, count: last.count + 1, stamp: Date.now(), action: action ?? last.action };
      next = [...list.slice(0, -1), shown];
    } else {
      shown = { id: nextNotificationId++, text, severity, count: 1, stamp: Date.now(), action };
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
});
