// The sound panel's lower row: what decides a spot, left to right: handles, whole file, the fades
// of this kind of spot and their placement, the readouts, help, repeat (fills only), export, the
// sync point, the spot mode and the Spot button.
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { keyed, localDecimal } from "../../i18n";
import { propsOf } from "../../model/rows";
import {
  arInForce,
  edgeFade,
  fillPending,
  fillRange,
  HANDLES_FRAMES_MAX,
  HANDLES_MS_MAX,
  handlesBand,
  landingOffset,
  sessionFrameRate,
} from "../../model/spot";
import { lengthText } from "../../model/timecode";
import { syncSourceLabel, useStore, type AppState } from "../../store";
import type { Settings } from "../../types";
import { HelpButton } from "../help/HelpViewer";
import { Knob, type KnobScale } from "./Knob";
import { NumberField } from "./NumberField";
import { clockText, MINUS } from "./values";

const FRAMES_SCALE: KnobScale = { step: 1, fine: 1, max: HANDLES_FRAMES_MAX, full: 50 };
const MS_SCALE: KnobScale = { step: 10, fine: 1, max: HANDLES_MS_MAX, full: 2000 };
// The two ready-made fade lengths of each unit.
const FADE_PRESETS: Record<string, number[]> = { frames: [2, 10], ms: [10, 40] };

const st = useStore.getState;
type Fade = Settings["fades"]["sync"];

const useFill = () => useStore((s) => fillPending(s.daw));
const useAr = () => useStore(arInForce);

function Handles() {
  const { t } = useTranslation();
  const handles = useStore((s) => s.settings.handles);
  const ar = useAr();
  const fps = useStore((s) => sessionFrameRate(s.daw));
  const frames = handles.unit === "frames";
  const scale = frames ? FRAMES_SCALE : MS_SCALE;
  const value = frames ? handles.frames : handles.ms;
  const blocked = frames && fps === null;
  const disabled = handles.wholeFile || ar || blocked;
  const tip = blocked ? t("settings.handlesFramesBlocked") : ar ? t("preview.handlesArTip") : t("preview.handlesKnobTip");
  const set = (v: number, save = true) => {
    const now = st().settings.handles;
    st().updateSettings({ handles: { ...now, [frames ? "frames" : "ms"]: v } }, save);
  };
  const label = t(frames ? "preview.handlesFrames" : "preview.handles");
  return (
    <div className="spot-group spot-handles" data-tip={t("preview.handlesTip")}>
      <span className="spot-label">{label}</span>
      <Knob scale={scale} value={value} onChange={set} label={t("preview.handlesKnob")} tip={tip} disabled={disabled} />
      <NumberField
        className="spot-handles-field"
        text={String(value)}
        label={label}
        tip={blocked ? tip : undefined}
        disabled={disabled}
        onCommit={(n) => {
          const v = Math.min(scale.max, Math.max(0, n));
          set(frames ? Math.round(v) : v);
        }}
      />
    </div>
  );
}

function WholeFile() {
  const { t } = useTranslation();
  const whole = useStore((s) => s.settings.handles.wholeFile);
  return (
    <label className="spot-group spot-check" data-tip={t("preview.wholeFileTip")}>
      <input
        type="checkbox"
        checked={whole}
        onChange={(e) => st().updateSettings({ handles: { ...st().settings.handles, wholeFile: e.target.checked } })}
      />
      {t("preview.wholeFile")}
    </label>
  );
}

function setProfile(kind: "sync" | "fill", patch: Partial<Fade>): void {
  const fades = st().settings.fades;
  st().updateSettings({ fades: { ...fades, [kind]: { ...fades[kind], ...patch } } });
}

const fadeText = (t: (k: string, v?: Record<string, unknown>) => string, unit: string, count: number) =>
  t(unit === "frames" ? "preview.fadeFrames" : "preview.fadeMs", { count });

function FadeChoice() {
  const { t } = useTranslation();
  const fade = useStore(useShallow(edgeFade));
  // The lengths on offer are the profile's own, even while it takes the handles' length.
  const profile = useStore((s) => s.settings.fades[fade.kind]);
  const ar = useAr();
  const lengths = [...(FADE_PRESETS[profile.unit] ?? [])];
  if (profile.length > 0 && !lengths.includes(profile.length)) lengths.push(profile.length);
  const chosen = fade.likeHandles ? "like" : profile.length === 0 ? "none" : `len:${profile.length}`;
  const label = t(fade.kind === "fill" ? "preview.fadesFill" : "preview.fadesSync");
  const pick = (value: string) => {
    if (value === "custom") useStore.getState().openSettings(true);
    else if (value === "like") {
      setProfile("sync", { likeHandles: true });
      if (st().settings.handles.wholeFile) st().notify(keyed("preview.fadeLikeWholeFile"), "info");
    } else setProfile(fade.kind, { length: value === "none" ? 0 : Number(value.slice(4)), likeHandles: false });
  };
  return (
    <label className="spot-group spot-fades" data-tip={ar ? t("preview.fadeArTip") : t("preview.fadesTip")}>
      <span className="spot-label">{label}</span>
      <select className="spot-fade-select" aria-label={label} value={chosen} disabled={ar} onChange={(e) => pick(e.target.value)}>
        <option value="none">{t("preview.noFade")}</option>
        {lengths.map((n) => (
          <option key={n} value={`len:${n}`}>
            {fadeText(t, profile.unit, n)}
          </option>
        ))}
        {fade.kind === "sync" && <option value="like">{t("preview.fadeLikeHandles")}</option>}
        <option value="custom">{t("preview.fadeCustom")}</option>
      </select>
    </label>
  );
}

function Placement() {
  const { t } = useTranslation();
  const fade = useStore(useShallow(edgeFade));
  const profileLength = useStore((s) => s.settings.fades[fade.kind].length);
  const ar = useAr();
  const plus = !ar && fade.placement !== "minus";
  const disabled = ar || (fade.kind === "sync" && profileLength === 0 && !fade.likeHandles);
  return (
    <button
      type="button"
      className="tr-button spot-placement"
      aria-label={t(plus ? "preview.fadePlus" : "preview.fadeMinus")}
      data-tip={ar ? t("preview.fadeArTip") : t(plus ? "preview.fadePlusTip" : "preview.fadeMinusTip")}
      disabled={disabled}
      onClick={() => setProfile(fade.kind, { placement: plus ? "minus" : "plus" })}
    >
      {plus ? "+" : MINUS}
    </button>
  );
}

// The selection's edges, where the alignment point lies, where the sync point came from, and
// whether the file's edge cut the handles short.
function Readouts() {
  const { t } = useTranslation();
  const rate = useStore((s) => propsOf(s.selectedRow)?.sampleRate ?? 0);
  const selection = useStore((s) => s.selection);
  const mode = useStore((s) => s.spotMode);
  const [source, marker] = useStore(useShallow((s) => [s.syncSource, s.syncMarker]));
  const clipped = useStore((s: AppState) => {
    const p = propsOf(s.selectedRow);
    return p !== null && handlesBand(s, p.duration, p.sampleRate)?.clipped === true;
  });
  const time = (samples: number) => localDecimal(clockText(samples, rate, null));
  const offset = landingOffset(selection, mode);
  const label = syncSourceLabel(source, marker);
  const parts = [
    { key: "selection", text: `${time(selection.start)}–${time(selection.end)}`, tip: t("preview.selectionTip") },
    { key: "offset", text: t("preview.syncOffset", { offset: `${offset > 0 ? "+" : ""}${time(offset)}` }), tip: t("preview.syncOffsetTip") },
    ...(label ? [{ key: "source", text: label, tip: t("preview.syncSourceTip") }] : []),
    ...(clipped ? [{ key: "clipped", text: t("preview.handlesClipped"), tip: t("preview.handlesClippedTip") }] : []),
  ];
  const cls: Record<string, string> = {
    selection: "spot-selection",
    offset: "spot-offset",
    source: "preview-sync-source",
    clipped: "spot-clipped",
  };
  // One line of its own that cuts its end off rather than pushing the buttons about; the whole
  // text stays in the title.
  return (
    <div className="spot-readouts" title={parts.map((p) => p.text).join("  ")}>
      {parts.map((p) => (
        <span key={p.key} className={cls[p.key]} data-tip={p.tip}>
          {p.text}
        </span>
      ))}
    </div>
  );
}

function Repeat() {
  const { t } = useTranslation();
  const on = useStore((s) => s.settings.fillRepeat);
  return (
    <button
      type="button"
      className={`tr-button spot-repeat${on ? " on" : ""}`}
      aria-pressed={on}
      data-tip={t("preview.repeatTip")}
      onClick={() => st().updateSettings({ fillRepeat: !on })}
    >
      {t("preview.repeat")}
    </button>
  );
}

function ExportButton() {
  const { t } = useTranslation();
  const folder = useStore((s) => s.settings.exportFolder);
  return (
    <button
      type="button"
      className="tr-button spot-export"
      data-tip={folder ? t("export.tip", { folder }) : t("export.noFolder")}
      onClick={() => void st().exportSelected()}
    >
      {t("export.button")}
    </button>
  );
}

// The sync point to the playhead, or to the selection start without one, kept in the selection.
export function syncToPlayhead(): void {
  const s = st();
  const { start, end } = s.selection;
  const at = Math.round(s.playhead ?? start);
  s.setSelection({ sync: Math.min(end, Math.max(start, at)) });
}

function SyncButton() {
  const { t } = useTranslation();
  return (
    <button type="button" className="tr-button spot-sync" data-tip={t("preview.syncTip")} onClick={syncToPlayhead}>
      {t("preview.sync")}
    </button>
  );
}

const MODES = ["start", "sync", "end"] as const;

function ModeSegment() {
  const { t } = useTranslation();
  const mode = useStore((s) => s.spotMode);
  const fill = useFill();
  return (
    <div className={`tr-group spot-modes${fill ? " idle" : ""}`} role="group" aria-label={t("preview.modeLabel")}>
      {MODES.map((m) => {
        const on = !fill && mode === m;
        return (
          <button
            key={m}
            type="button"
            className={`tr-button spot-mode${on ? " on" : ""}`}
            aria-pressed={on}
            data-tip={fill ? t("preview.modeFillTip") : t(`preview.mode.${m}Tip`)}
            onClick={() => st().setSpotMode(m)}
          >
            {t(`preview.mode.${m}`)}
          </button>
        );
      })}
    </div>
  );
}

function SpotButton() {
  const { t } = useTranslation();
  const fill = useFill();
  const range = useStore((s) => (fillPending(s.daw) && s.daw ? lengthText(fillRange(s.daw), s.daw.sampleRate, s.daw.frameRate) : null));
  return (
    <button
      type="button"
      className={`spot-button primary${fill ? " fill" : ""}`}
      data-tip={t(fill ? "preview.fillSpotTip" : "preview.spotTip")}
      onClick={() => void st().spotAndTell()}
    >
      {range !== null && <span className="spot-range">{range}</span>}
      <span className="spot-button-label">{t(fill ? "preview.fillSpotLabel" : "preview.syncSpot")}</span>
    </button>
  );
}

export function SpotRow() {
  const { t } = useTranslation();
  const fill = useFill();
  return (
    <div className="spot-row" role="toolbar" aria-label={t("preview.spot")}>
      <div className="spot-line">
        <span className="spot-keep">
          <Handles />
          <HelpButton topic="handles" label={t("preview.handles")} />
        </span>
        <WholeFile />
        <span className="spot-keep">
          <FadeChoice />
          <HelpButton topic="fades" label={t("preview.fadesSync")} />
          <Placement />
        </span>
        <span className="spot-keep spot-end">
          {fill && <Repeat />}
          {fill && <HelpButton topic="fillRepeat" label={t("preview.repeat")} />}
          <ExportButton />
          <HelpButton topic="toFolder" label={t("export.button")} />
          <SyncButton />
          <HelpButton topic="syncPoint" label={t("preview.sync")} />
        </span>
      </div>
      <div className="spot-line">
        <Readouts />
        <HelpButton topic="spot" label={t("preview.spotHelp")} className="tr-button spot-help" />
        <ModeSegment />
        <span className="spot-keep">
          <SpotButton />
          <HelpButton topic="spotKinds" label={t(fill ? "preview.fillSpotLabel" : "preview.syncSpot")} />
        </span>
      </div>
    </div>
  );
}
