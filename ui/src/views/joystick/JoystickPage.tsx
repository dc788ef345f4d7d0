// The joystick window's page: a pad of four arrows round a Spot button, the target track and the
// Pro Tools cursor above it, and what follows a spot. It talks to the backend directly, never
// takes the focus, and tells the backend while the pointer is over it, so that the focus can go
// back to the application the user came from.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, errorText, subscribe } from "../../transport/api";
import { renderMessage, setLanguage } from "../../i18n";
import { shortcutSymbols } from "../../model/shortcuts";
import { timecodeText } from "../../model/timecode";
import { trackPill } from "../../model/trackColour";
import { nextAfterSpot } from "../../store/joystick";
import type { DawState, JoyDirection, JoystickResult, Settings } from "../../types";
import { TooltipLayer } from "../shell/Tooltip";
import { AfterSpotSwitch } from "./AfterSpotSwitch";
import "./joystick.css";

export const HOVER_EVERY_MS = 400;
export const LIT_MS = 180;

// The pad's arrows: the rotation of the arrow and the key that does the same in Pro Tools.
export const ARROWS: Record<JoyDirection, { rotation: number; ptKey: string }> = {
  up: { rotation: 0, ptKey: "P" },
  left: { rotation: -90, ptKey: "L" },
  right: { rotation: 90, ptKey: "'" },
  down: { rotation: 180, ptKey: ";" },
};

type Keys = Settings["globalJoystick"];

// The page's own state: the window is a page of its own and keeps no main store.
function useJoystick() {
  const [daw, setDaw] = useState<DawState | null>(null);
  const [keys, setKeys] = useState<Keys | null>(null);
  const [afterSpot, setAfterSpot] = useState("none");
  const [message, setMessage] = useState<string | null>(null);
  const [lit, setLit] = useState<JoyDirection | null>(null);
  const litTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    // A state that arrived as an event is newer than the answer to the first read.
    let heard = false;
    let settingsHeard = false;
    // The language too: the main window's switch reaches this page only as the settings event.
    const takeSettings = (s: Settings) => {
      if (typeof s.language === "string") setLanguage(s.language);
      setKeys(s.globalJoystick ?? null);
      setAfterSpot(s.afterSpot);
    };
    const light = (direction: JoyDirection) => {
      if (litTimer.current !== null) clearTimeout(litTimer.current);
      setLit(direction);
      litTimer.current = setTimeout(() => {
        litTimer.current = null;
        setLit(null);
      }, LIT_MS);
    };
    const ends = [
      subscribe("daw://state", (p) => {
        heard = true;
        setDaw(p as DawState);
        setMessage(null);
      }),
      subscribe("joystick://result", (p) => {
        const r = p as JoystickResult;
        if (r.outcome === "refused") setMessage(r.message ? renderMessage(r.message) : null);
        else if (r.outcome !== "folded") {
          setMessage(null);
          light(r.direction);
        }
      }),
      subscribe("settings://changed", (p) => {
        settingsHeard = true;
        takeSettings(p as Settings);
      }),
    ];
    api
      .getSettings()
      .then((s) => {
        if (live && !settingsHeard) takeSettings(s);
      })
      .catch(() => {});
    api
      .getDawState()
      .then((d) => {
        if (live && !heard) setDaw(d);
      })
      .catch(() => {});
    return () => {
      live = false;
      for (const end of ends) end();
      if (litTimer.current !== null) clearTimeout(litTimer.current);
    };
  }, []);

  // The backend watches the workstation for this window only while it can be seen.
  useEffect(() => {
    const send = (watch: boolean) => api.setDawWatch(watch).catch(() => {});
    const visibility = () => void send(!document.hidden);
    const gone = () => void send(false);
    document.addEventListener("visibilitychange", visibility);
    window.addEventListener("pagehide", gone);
    visibility();
    return () => {
      document.removeEventListener("visibilitychange", visibility);
      window.removeEventListener("pagehide", gone);
      gone();
    };
  }, []);

  const fail = (e: unknown) => setMessage(errorText(e));
  return {
    daw,
    keys,
    afterSpot,
    message,
    lit,
    step: (direction: JoyDirection) => void api.joystick(direction, true).catch(fail),
    spot: () => void api.joystickSpot().catch(fail),
    pressAfterSpot: (mode: string) =>
      void api
        .setAfterSpot(nextAfterSpot(afterSpot, mode))
        .then((a) => {
          if (typeof a?.afterSpot === "string") setAfterSpot(a.afterSpot);
        })
        .catch(fail),
  };
}

// At most one hover report per 400 ms while the pointer is over the window.
function useHover() {
  const last = useRef(-Infinity);
  return () => {
    const now = Date.now();
    if (now - last.current < HOVER_EVERY_MS) return;
    last.current = now;
    api.joystickHover().catch(() => {});
  };
}

const noFocus = (e: React.MouseEvent) => e.preventDefault();

interface ArrowProps {
  direction: JoyDirection;
  lit: boolean;
  keys: Keys | null;
  online: boolean;
  onStep: (direction: JoyDirection) => void;
}

function Arrow({ direction, lit, keys, online, onStep }: ArrowProps) {
  const { t } = useTranslation();
  const { rotation, ptKey } = ARROWS[direction];
  const key = keys?.enabled ? keys[direction] : "";
  const tip = online
    ? `${t(`joystick.${direction}`)}${key ? ` — ${shortcutSymbols(key)}` : ""}\n${t("joystick.ptKey", { key: ptKey })}`
    : t("joystick.offline");
  return (
    <button
      type="button"
      className={`joy-arrow joy-${direction}${lit ? " lit" : ""}`}
      aria-label={t(`joystick.${direction}`)}
      data-tip={tip}
      disabled={!online}
      onMouseDown={noFocus}
      onClick={() => onStep(direction)}
    >
      <span className="joy-arrow-icon" style={{ transform: `rotate(${rotation}deg)` }}>
        ▲
      </span>
    </button>
  );
}

function Pills({ daw, message }: { daw: DawState | null; message: string | null }) {
  const { t } = useTranslation();
  const online = daw?.link === "connected";
  let track = "—";
  let warning = false;
  let colours = null;
  let time = "—";
  let timeTip = t("joystick.timeTip");
  if (online) {
    if (message !== null) [track, warning] = [message, true];
    else if (daw.targetTrack !== null) [track, colours] = [daw.targetTrack, trackPill(daw.trackColor)];
    else [track, warning] = [daw.trackError ? renderMessage(daw.trackError) : t("status.noTrack"), true];
    const tc = (samples: number) => timecodeText(samples, daw.sampleRate, daw.frameRate);
    const range = daw.selectionEnd > daw.cursor;
    time = range ? `${tc(daw.cursor)}–${tc(daw.selectionEnd)}` : tc(daw.cursor);
    if (range) timeTip = t("joystick.rangeTip");
  }
  return (
    <div className="joy-pills">
      <span
        className={`joy-pill joy-track${warning ? " warning" : ""}`}
        style={colours ? { ...colours, borderColor: colours.background } : undefined}
        data-tip={`${t("joystick.trackTip")}: ${track}`}
      >
        {track}
      </span>
      <span className="joy-pill joy-time" data-tip={timeTip}>
        {time}
      </span>
    </div>
  );
}

export function JoystickPage() {
  const { t } = useTranslation();
  const j = useJoystick();
  const hover = useHover();
  const online = j.daw?.link === "connected";
  const arrow = (direction: JoyDirection) => <Arrow direction={direction} lit={j.lit === direction} keys={j.keys} online={online} onStep={j.step} />;
  return (
    <div className="joystick-page" onPointerEnter={hover} onPointerMove={hover}>
      <Pills daw={j.daw} message={j.message} />
      <div className="joy-pad">
        <span />
        {arrow("up")}
        <span />
        {arrow("left")}
        <button
          type="button"
          className="joy-spot"
          data-tip={online ? t("joystick.spotTip") : t("joystick.offline")}
          disabled={!online}
          onMouseDown={noFocus}
          onClick={j.spot}
        >
          {t("joystick.spot")}
        </button>
        {arrow("right")}
        <span />
        {arrow("down")}
        <span />
      </div>
      <AfterSpotSwitch mode={j.afterSpot} onPress={j.pressAfterSpot} />
      <TooltipLayer />
    </div>
  );
}
