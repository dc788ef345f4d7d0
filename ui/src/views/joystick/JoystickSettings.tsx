// The joystick section of the settings: what follows a spot, the joystick window, and the global
// keys of the four directions with their status, each direction's shortcut captured from a key
// press.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../transport/api";
import { renderMessage, t as translate } from "../../i18n";
import { capturedKey, shortcutSymbols } from "../../model/shortcuts";
import { useStore } from "../../store";
import type { JoyDirection, Settings } from "../../types";
import { AfterSpotSwitch } from "./AfterSpotSwitch";
import { HelpButton } from "../help/HelpViewer";
import { KeysTable } from "../shell/KeysTable";
import { takeKeys } from "../shell/Modal";

interface KeyStatus {
  active: boolean;
  problems: string[];
}

const DIRECTIONS: Array<[JoyDirection, string]> = [
  ["up", "settings.globalUp"],
  ["down", "settings.globalDown"],
  ["left", "settings.globalLeft"],
  ["right", "settings.globalRight"],
];
type Keys = Settings["globalJoystick"];
export const DEFAULT_KEYS = { up: "F13", down: "F14", left: "F15", right: "F16", keysRevision: 2 } as const;

const st = useStore.getState;
const asStatus = (v: unknown): KeyStatus | null => {
  const s = v as Partial<KeyStatus> | null;
  return s && typeof s === "object" && Array.isArray(s.problems) ? { active: s.active === true, problems: s.problems } : null;
};
const saveKeys = (patch: Partial<Keys>) => st().updateSettings({ globalJoystick: { ...st().settings.globalJoystick, ...patch } });

// The key status and the capture of one direction's shortcut. While capturing, the backend's
// global keys are off and every key press of the window is taken here.
function useGlobalKeys() {
  const [status, setStatus] = useState<KeyStatus | null>(null);
  const [capturing, setCapturing] = useState<JoyDirection | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const live = useRef(true);
  const capture = useRef<JoyDirection | null>(null);

  const refresh = useCallback(() => {
    api
      .globalJoystickStatus()
      .then((s) => live.current && setStatus(asStatus(s)))
      .catch(() => {});
  }, []);

  // Ends capturing, after `before` (a save) when given; the answer is the new status, or a
  // fresh one is read when it fails.
  const end = useCallback((before: Promise<void> = Promise.resolve()) => {
    capture.current = null;
    setCapturing(null);
    before
      .then(() => api.joystickCapture(false))
      .then((s) => {
        if (!live.current) return;
        const next = asStatus(s);
        if (next) setStatus(next);
        else refresh();
      })
      .catch(() => refresh());
  }, [refresh]);

  useEffect(() => {
    live.current = true;
    refresh();
    return () => {
      live.current = false;
      // Leaving the section must not leave the global keys switched off.
      if (capture.current !== null) void api.joystickCapture(false).catch(() => {});
    };
  }, [refresh]);

  useEffect(() => {
    if (capturing === null) return;
    const key = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const got = capturedKey(e);
      if (got.kind === "wait") return;
      if (got.kind === "refuse") {
        setRefusal(translate(`settings.globalRefused.${got.reason}`, { shortcut: shortcutSymbols(got.shortcut) }));
        return;
      }
      setRefusal(null);
      end(got.kind === "cancel" ? undefined : saveKeys({ [capturing]: got.kind === "clear" ? "" : got.shortcut }));
    };
    // Inside the settings dialog Escape cancels the capture, not the dialog.
    const release = takeKeys();
    window.addEventListener("keydown", key, true);
    return () => {
      release();
      window.removeEventListener("keydown", key, true);
    };
  }, [capturing, end]);

  const toggleCapture = (direction: JoyDirection) => {
    setRefusal(null);
    if (capturing === direction) return end();
    const first = capturing === null;
    capture.current = direction;
    setCapturing(direction);
    if (first) api.joystickCapture(true).catch(() => {});
  };

  return { status, capturing, refusal, refresh, toggleCapture };
}

function GlobalKeys() {
  const { t } = useTranslation();
  const keys = useStore((s) => s.settings.globalJoystick);
  const g = useGlobalKeys();
  return (
    <div className="settings-field global-keys">
      <label className="settings-check" data-tip={t("settings.globalKeysHint")}>
        <input
          type="checkbox"
          checked={keys.enabled}
          onChange={(e) => void saveKeys({ enabled: e.target.checked }).then(g.refresh)}
        />
        {t("settings.globalKeys")}
      </label>
      <HelpButton topic="globalKeys" label={t("settings.globalKeys")} />
      <div className="settings-hint">{t("settings.globalKeysHint")}</div>
      {keys.enabled && (
        <>
          <div className="global-key-list">
            {DIRECTIONS.map(([direction, label]) => {
              const shortcut = keys[direction];
              const capturing = g.capturing === direction;
              return (
                <div key={direction} className="global-key">
                  <span className="global-key-label">{t(label)}</span>
                  <button
                    type="button"
                    className={`global-key-button${capturing ? " capturing" : ""}`}
                    aria-label={t(label)}
                    aria-pressed={capturing}
                    data-tip={t("settings.globalCaptureTip")}
                    onClick={() => g.toggleCapture(direction)}
                  >
                    {capturing ? t("settings.globalCapture") : shortcut ? shortcutSymbols(shortcut) : t("settings.globalNone")}
                  </button>
                </div>
              );
            })}
            <button type="button" className="global-key-reset" data-tip={t("settings.globalResetTip")} onClick={() => void saveKeys(DEFAULT_KEYS)}>
              {t("settings.globalReset")}
            </button>
          </div>
          {g.refusal && (
            <div className="global-key-refusal" role="alert">
              {g.refusal}
            </div>
          )}
          {(g.status?.problems ?? []).length > 0 && (
            <ul className="global-key-problems">
              {g.status!.problems.map((p, i) => (
                <li key={i}>{renderMessage(p)}</li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}

export function JoystickSettings() {
  const { t } = useTranslation();
  const afterSpot = useStore((s) => s.settings.afterSpot);
  const open = useStore((s) => s.joystickOpen);
  return (
    <section className="settings-section joystick-settings" aria-label={t("settings.joystickSection")}>
      <h3>{t("settings.joystickSection")}</h3>
      <div className="settings-field">
        <span className="settings-label">
          {t("settings.afterSpot")} <HelpButton topic="afterSpot" label={t("settings.afterSpot")} />
        </span>
        <AfterSpotSwitch mode={afterSpot} onPress={(m) => void st().pressAfterSpot(m)} />
        <div className="settings-hint">{t("settings.afterSpotHint")}</div>
      </div>
      <div className="settings-field">
        <span className="settings-label">
          {t("settings.joystickWindow")} <HelpButton topic="joystickWindow" label={t("settings.joystickWindow")} />
        </span>
        <button type="button" className={`joystick-window-button${open ? " on" : ""}`} onClick={() => void st().toggleJoystickWindow()}>
          {t(open ? "settings.joystickWindowClose" : "settings.joystickWindowOpen")}
        </button>
        <div className="settings-hint">{t("settings.joystickWindowHint")}</div>
      </div>
      <GlobalKeys />
      <div className="settings-field window-keys">
        <span className="settings-label">
          {t("settings.windowKeys")} <HelpButton topic="hotkeys" label={t("settings.windowKeys")} />
        </span>
        <KeysTable />
      </div>
    </section>
  );
}
