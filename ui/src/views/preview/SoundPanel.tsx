// The sound panel: the wave area, the readouts of the selected sound, the transport row (play,
// auto-audition, to start, loop, format, channels, processing, view, gain, pitch and the two
// clocks) and the spot row.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { propsOf } from "../../model/rows";
import { useStore } from "../../store";
import { HelpButton } from "../help/HelpViewer";
import { Fader } from "./Fader";
import { NumberField } from "./NumberField";
import { SpotRow } from "./SpotRow";
import { WaveArea } from "./WaveArea";
import {
  channelOrder,
  clockText,
  formatBadge,
  GAIN_RANGE,
  gainText,
  keyboardKeys,
  MINUS,
  percentText,
  PITCH_RANGE,
  pitchParts,
  selectionShort,
  semitonesOfPercent,
  withCents,
  withSemitones,
} from "./values";

const signed = (v: number) => `${v > 0 ? "+" : v < 0 ? MINUS : ""}${Math.abs(v)}`;

function useProps() {
  return useStore(useShallow((s) => propsOf(s.selectedRow)));
}

// The workstation's frame rate when it is connected with one, else null.
function useFrameRate(): number | null {
  return useStore((s) => (s.daw?.link === "connected" && s.daw.frameRate > 0 ? s.daw.frameRate : null));
}

interface ToggleProps {
  on: boolean;
  label: string;
  tip: string;
  onClick: (e: React.MouseEvent) => void;
  className?: string;
}

function Toggle({ on, label, tip, onClick, className }: ToggleProps) {
  return (
    <button type="button" className={`tr-button ${className ?? ""}${on ? " on" : ""}`} aria-pressed={on} data-tip={tip} onClick={onClick}>
      {label}
    </button>
  );
}

function PlayButtons() {
  const { t } = useTranslation();
  const playing = useStore((s) => s.playing);
  const autoAudition = useStore((s) => s.settings.autoAudition);
  const loop = useStore((s) => s.settings.loopPlayback);
  const st = useStore.getState;
  return (
    <div className="tr-group">
      {playing ? (
        <button type="button" className="tr-button tr-play on" data-tip={t("preview.stopTip")} onClick={() => st().stop()}>
          {t("preview.stop")}
        </button>
      ) : (
        <button type="button" className="tr-button tr-play" data-tip={t("preview.playTip")} onClick={() => st().play()}>
          {t("preview.play")}
        </button>
      )}
      <Toggle on={autoAudition} label={t("preview.autoAudition")} tip={t("preview.autoAuditionTip")} onClick={() => st().setAutoAudition(!autoAudition)} />
      <button type="button" className="tr-button" data-tip={t("preview.toStartTip")} onClick={() => st().toStart()}>
        {t("preview.toStart")}
      </button>
      <Toggle on={loop} label={t("preview.loop")} tip={t("preview.loopTip")} onClick={() => st().setLoopPlayback(!loop)} />
      <HelpButton topic="loop" label={t("preview.loop")} />
    </div>
  );
}

function Badges() {
  const { t } = useTranslation();
  const props = useProps();
  const clipped = useStore((s) => (s.selectedRow as { clipped?: unknown } | null)?.clipped === true || s.sketch?.meta.clipped === true);
  if (!props) return null;
  return (
    <div className="tr-group">
      <span className="tr-badge tr-format" data-tip={t("preview.formatTip")}>
        {formatBadge(props.sampleRate, props.bitDepth)}
      </span>
      {clipped && <span className="tr-badge tr-clipped">0 dB</span>}
      {clipped && <HelpButton topic="clipping" label={t("clip.tip")} />}
    </div>
  );
}

function Channels() {
  const { t } = useTranslation();
  const props = useProps();
  const channels = useStore((s) => s.channels);
  const st = useStore.getState;
  if (!props || props.channels < 2) return null;
  const enabled = channels?.enabled ?? null;
  return (
    <div className="tr-group tr-channels" role="group" aria-label={t("preview.channels")}>
      {channelOrder(props.channels).map(({ index, label }) => (
        <Toggle
          key={index}
          className="tr-channel"
          on={enabled === null || enabled.includes(index)}
          label={label}
          tip={t("preview.channelTip")}
          onClick={(e) => st().toggleChannel(index, e.altKey)}
        />
      ))}
      <Toggle on={channels?.sumMono === true} label={t("preview.sumMono")} tip={t("preview.sumMonoTip")} onClick={() => st().setSumMono(channels?.sumMono !== true)} />
      <HelpButton topic="channels" label={t("preview.channels")} />
    </div>
  );
}

function Processing() {
  const { t } = useTranslation();
  const props = useProps();
  const [swapLr, reverse] = useStore(useShallow((s) => [s.swapLr, s.reverse]));
  const normalize = useStore((s) => s.settings.normalize);
  const st = useStore.getState;
  const swappable = props !== null && (props.channels === 2 || props.channels === 6);
  const target = `${normalize.targetDbfs < 0 ? MINUS : ""}${Math.abs(normalize.targetDbfs)} dBFS`;
  return (
    <div className="tr-group" role="group" aria-label={t("preview.processing")}>
      {swappable && (
        <Toggle on={swapLr} label={t("preview.swapLr")} tip={t(props.channels === 6 ? "preview.swapLr51Tip" : "preview.swapLrTip")} onClick={() => st().setSwapLr(!swapLr)} />
      )}
      <Toggle on={reverse} label={t("preview.reverse")} tip={t("preview.reverseTip")} onClick={() => st().setReverse(!reverse)} />
      <Toggle on={normalize.enabled} label={t("preview.normalize")} tip={`${t("preview.normalizeTip")} (${target})`} onClick={() => st().setNormalize(!normalize.enabled)} />
      <HelpButton topic="processing" label={t("preview.processing")} />
    </div>
  );
}

function ViewSwitch() {
  const { t } = useTranslation();
  const mode = useStore((s) => s.settings.previewMode);
  return (
    <div className="tr-group" role="group" aria-label={t("preview.view.label")}>
      {(["waveSpectro", "wave", "spectro"] as const).map((m) => (
        <Toggle key={m} on={mode === m} label={t(`preview.view.${m}`)} tip={t(`preview.view.${m}Tip`)} onClick={() => useStore.getState().setPreviewMode(m)} />
      ))}
    </div>
  );
}

function Gain() {
  const { t } = useTranslation();
  const gain = useStore((s) => s.gainDb);
  const snaps = useStore((s) => s.settings.gainSnapsDb);
  const unit = t("preview.gainUnit");
  const st = useStore.getState;
  return (
    <div className="tr-group tr-gain">
      <Fader
        range={GAIN_RANGE}
        value={gain}
        onChange={(v) => st().setGainDb(v)}
        label={t("preview.gain")}
        tip={t("preview.gainTip")}
        snaps={snaps}
        snapLabel={(v) => `${t("preview.snapGain")}: ${gainText(v, unit)}`}
      />
      <NumberField className="tr-gain-field" text={gainText(gain, unit)} label={t("preview.gain")} tip={gain <= GAIN_RANGE.min ? t("preview.silence") : undefined} onCommit={(v) => st().setGainDb(v)} />
    </div>
  );
}

function Keyboard({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const pitch = useStore((s) => s.pitchSemitones);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const press = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node) && !(e.target as Element).closest?.(".tr-keyboard-button")) onClose();
    };
    window.addEventListener("pointerdown", press, true);
    return () => window.removeEventListener("pointerdown", press, true);
  }, [onClose]);
  const current = Math.round(pitch);
  return (
    <div className="tr-keyboard" ref={box} role="group" aria-label={t("preview.keyboard")}>
      {keyboardKeys().map((k) => (
        <button
          key={k.interval}
          type="button"
          className={`key${k.black ? " black" : " white"}${k.interval === 0 ? " root" : ""}${k.interval === current ? " current" : ""}`}
          style={{ left: k.left }}
          aria-label={t("preview.keyTip", { key: signed(k.interval) })}
          data-tip={t("preview.keyTip", { key: signed(k.interval) })}
          onClick={() => useStore.getState().setPitchSemitones(k.interval)}
        />
      ))}
    </div>
  );
}

function Pitch() {
  const { t } = useTranslation();
  const pitch = useStore((s) => s.pitchSemitones);
  const mode = useStore((s) => s.settings.pitchMode);
  const snaps = useStore((s) => s.settings.pitchSnaps);
  const [keys, setKeys] = useState(false);
  const st = useStore.getState;
  const parts = pitchParts(pitch);
  const switchTo = (m: string) => {
    if (m === "percent") setKeys(false);
    st().setPitchMode(m);
  };
  return (
    <div className="tr-group tr-pitch">
      <Fader
        range={PITCH_RANGE}
        value={pitch}
        onChange={(v) => st().setPitchSemitones(v)}
        label={t("preview.pitch")}
        tip={t("preview.pitchTip")}
        snaps={snaps}
        snapLabel={(v) => `${t("preview.snapPitch")}: ${signed(v)}`}
      />
      <HelpButton topic="pitch" label={t("preview.pitch")} />
      {mode === "percent" ? (
        <>
          <NumberField text={percentText(pitch)} label={t("preview.pitchPercentField")} onCommit={(p) => st().setPitchSemitones(semitonesOfPercent(p))} />
          <span className="tr-unit">{t("preview.pitchUnit")}</span>
        </>
      ) : (
        <>
          <span className="tr-sign">{parts.sign}</span>
          <NumberField className="tr-semitones" text={String(parts.semitones)} label={t("preview.pitchSemitonesField")} onCommit={(n) => st().setPitchSemitones(withSemitones(pitch, n))} />
          <NumberField className="tr-cents" text={String(parts.cents)} label={t("preview.pitchCentsField")} onCommit={(c) => st().setPitchSemitones(withCents(pitch, c))} />
          <span className="tr-unit">{t("preview.centsUnit")}</span>
          <button type="button" className={`tr-button tr-keyboard-button${keys ? " on" : ""}`} aria-pressed={keys} onClick={() => setKeys(!keys)}>
            {t("preview.keyboard")}
          </button>
          {keys && <Keyboard onClose={() => setKeys(false)} />}
        </>
      )}
      <div className="tr-group" role="group" aria-label={t("preview.pitchMode")}>
        <Toggle on={mode === "percent"} label="%" tip={t("preview.pitchPercent")} onClick={() => switchTo("percent")} />
        <Toggle on={mode !== "percent"} label="♪" tip={t("preview.pitchMusic")} onClick={() => switchTo("music")} />
      </div>
    </div>
  );
}

function Clocks() {
  const { t } = useTranslation();
  const props = useProps();
  const fps = useFrameRate();
  const selection = useStore((s) => s.selection);
  const short = useStore((s) => {
    const p = propsOf(s.selectedRow);
    return p !== null && selectionShort(s.selection.end - s.selection.start, p.sampleRate, s.daw, s.settings.fillRepeat);
  });
  if (!props) return null;
  return (
    <div className="tr-group tr-clocks">
      <span className="tr-clock" data-tip={t("preview.totalTip")}>
        {clockText(props.duration, props.sampleRate, fps)}
      </span>
      <span className={`tr-clock tr-selection-clock${short ? " short" : ""}`} data-tip={short ? t("preview.shortTip") : t("preview.selectionLengthTip")}>
        {clockText(selection.end - selection.start, props.sampleRate, fps)}
      </span>
    </div>
  );
}

// Where the sync point lies; the spot row below tells where it came from.
function Readouts() {
  const { t } = useTranslation();
  const props = useProps();
  const loading = useStore((s) => s.sketch === null);
  const sync = useStore((s) => s.selection.sync);
  const fps = useFrameRate();
  if (!props) return null;
  return (
    <div className="preview-readouts">
      {loading && <span className="preview-loading">{t("preview.loading")}</span>}
      <span className="preview-sync" data-tip={t("preview.syncTip")}>
        {t("preview.sync")}: {clockText(sync, props.sampleRate, fps)}
      </span>
    </div>
  );
}

export function SoundPanel() {
  const { t } = useTranslation();
  const selected = useStore((s) => s.selectedId !== null);
  if (!selected)
    return (
      <section className="area-preview" aria-label={t("preview.label")}>
        <div className="preview-nothing">{t("preview.nothing")}</div>
      </section>
    );
  return (
    <section className="area-preview" aria-label={t("preview.label")}>
      <WaveArea />
      <Readouts />
      <div className="transport" role="toolbar" aria-label={t("preview.label")}>
        {/* Two lines, the channel buttons last on the first and scrolling there when a sound has
            more than fit, so that no sound's channel count moves any other control. */}
        <div className="transport-line first">
          <PlayButtons />
          <Badges />
          <Processing />
          <Channels />
        </div>
        <div className="transport-line">
          <ViewSwitch />
          <Gain />
          <Pitch />
          <Clocks />
        </div>
      </div>
      <SpotRow />
    </section>
  );
}
