// The main window's status bar: the link to Pro Tools with its session, target track and cursor
// on the left; a running scan, the background waveforms, the search result and the simulated
// backend's badge on the right.
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { i18n, renderMessage } from "../../i18n";
import { timecodeText } from "../../model/timecode";
import { trackPill } from "../../model/trackColour";
import { useStore } from "../../store";
import type { DawState } from "../../types";

// Before the first answer the link is still being made.
const linkOf = (daw: DawState | null) => daw?.link ?? "connecting";

function Link() {
  const { t } = useTranslation();
  const [link, error] = useStore(useShallow((s) => [linkOf(s.daw), s.daw?.error ?? null]));
  const tip = t(`status.link.${link}Tip`) + (error ? `: ${renderMessage(error)}` : "");
  return (
    <span className="status-link" data-tip={tip} data-tip-pos="top">
      <span className={`link-dot link-${link}`} />
      {t("status.proTools")}: {t(`status.link.${link}`)}
    </span>
  );
}

function Session({ daw }: { daw: DawState }) {
  const { t } = useTranslation();
  return (
    <span className="status-pill status-session" data-tip={t("status.sessionTip")}>
      <span className="status-session-name">{daw.sessionName ?? t("status.session")}</span>{" "}
      <span className="status-session-format">
        {Math.round(daw.sampleRate / 1000)}k/{daw.bitDepth}
      </span>
    </span>
  );
}

function Track({ daw }: { daw: DawState }) {
  const { t } = useTranslation();
  const name = daw.targetTrack ?? (daw.trackError ? t("status.trackProblem") : t("status.noTrack"));
  const colours = daw.targetTrack !== null ? trackPill(daw.trackColor) : null;
  return (
    <span
      className={`status-pill status-track${daw.targetTrack === null ? " missing" : ""}`}
      style={colours ? { ...colours, borderColor: colours.background } : undefined}
      data-tip={daw.trackError ? renderMessage(daw.trackError) : undefined}
    >
      {t("status.track")} <span className="status-track-name">{name}</span>
    </span>
  );
}

function Cursor({ daw }: { daw: DawState }) {
  const { t } = useTranslation();
  return (
    <span className="status-pill status-cursor" data-tip={t("status.cursorTip")}>
      {t("status.cursor")} <span className="status-cursor-time">{timecodeText(daw.cursor, daw.sampleRate, daw.frameRate)}</span>
    </span>
  );
}

function Workstation() {
  const daw = useStore((s) => s.daw);
  return (
    <div className="status-left">
      <Link />
      {daw?.link === "connected" && (
        <>
          <Session daw={daw} />
          <Track daw={daw} />
          <Cursor daw={daw} />
        </>
      )}
    </div>
  );
}

function Scan() {
  const { t } = useTranslation();
  const scan = useStore((s) => s.scan);
  if (!scan) return null;
  const phase = i18n.exists(`status.scan.${scan.phase}`) ? scan.phase : "walk";
  const count = scan.totalEstimate > 0 ? t("status.scanCountOf", { count: scan.count, total: scan.totalEstimate }) : t("status.scanCount", { count: scan.count });
  return (
    <span className="status-pill status-scan" data-tip={scan.rootPath}>
      {t(`status.scan.${phase}`)} · {count}
    </span>
  );
}

function Sketches() {
  const { t } = useTranslation();
  const sketches = useStore((s) => s.sketches);
  if (!sketches) return null;
  return (
    <span className="status-sketches" data-tip={t("status.sketchesTip")}>
      {t("status.sketches", { count: sketches.count, total: sketches.total })}
    </span>
  );
}

function Found() {
  const { t } = useTranslation();
  const [ready, searching, total, capped, ms] = useStore(useShallow((s) => [s.ready, s.searching, s.total, s.totalCapped, s.tookMs]));
  if (!ready) return null;
  const text = searching ? t("status.searching") : capped ? t("status.foundMany", { count: total }) : t("status.found", { count: total, ms });
  return <span className="status-found">{text}</span>;
}

function Mock() {
  const { t } = useTranslation();
  const mock = useStore((s) => s.mock);
  return mock ? <span className="status-mock">{t("status.mock")}</span> : null;
}

// A divider between two pieces on the right, so that "Waveforms: 3 of 9" and "9 sounds found"
// do not read as one text.
const Divider = () => (
  <span className="status-divider" aria-hidden="true">
    |
  </span>
);

export function StatusBar() {
  const shown = useStore(useShallow((s) => [s.scan !== null, s.sketches !== null, s.ready, s.mock]));
  const pieces = [<Scan key="scan" />, <Sketches key="sketches" />, <Found key="found" />, <Mock key="mock" />].filter((_, i) => shown[i]);
  return (
    <>
      <Workstation />
      <div className="status-right">{pieces.flatMap((piece, i) => (i === 0 ? [piece] : [<Divider key={`divider-${i}`} />, piece]))}</div>
    </>
  );
}
