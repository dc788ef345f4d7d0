// The settings dialog: every user setting in eight sections, each control saving the whole
// record with its one field changed, plus the cache, the fade presets and the way to the glossary.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { onSimulatedBackend } from "../../transport/api";
import { localDecimal, setLanguage } from "../../i18n";
import { useStore } from "../../store";
import type { Settings } from "../../types";
import { JoystickSettings } from "../joystick/JoystickSettings";
import { Fader } from "../preview/Fader";
import { BRIGHTNESS_RANGE, GAIN_RANGE, parseNumber, PITCH_RANGE } from "../preview/values";
import { Modal } from "../shell/Modal";
import { CachePanel } from "./CachePanel";
import { Check, FadeProfileEditor, Field, PresetInstaller, PresetNameField, save, SnapListField, st, TextField } from "./fields";
import { signedText, wholeIn } from "./format";
import { closingLayers } from "./layers";
import { Select, type SelectOption } from "./Select";
import { HelpButton, productLine } from "../help/HelpViewer";
import "./dialogs.css";

type Key = keyof Settings;
const pick = <K extends Key>(key: K) => (value: Settings[K]) => save({ [key]: value } as Partial<Settings>);
const options = (pairs: Array<[string, string]>): SelectOption[] => pairs.map(([value, label]) => ({ value, label }));

function Section({ title, children, help }: { title: string; children: React.ReactNode; help?: React.ReactNode }) {
  return (
    <section className="settings-section" aria-label={title}>
      <h3>
        {title}
        {help}
      </h3>
      {children}
    </section>
  );
}

function General() {
  const { t } = useTranslation();
  const language = useStore((s) => s.settings.language);
  const font = useStore((s) => s.settings.nameFont);
  return (
    <Section title={t("settings.general")}>
      <Field label={t("settings.language")}>
        <Select
          value={language}
          label={t("settings.language")}
          tip={t("settings.languageTip")}
          options={options([["ru", "Русский"], ["en", "English"]])}
          onChange={(v) => {
            setLanguage(v);
            pick("language")(v);
          }}
        />
      </Field>
      <Field label={t("settings.nameFont")} hint={t("settings.nameFontHint")}>
        <Select
          value={font}
          label={t("settings.nameFont")}
          options={options([["mono", t("settings.nameFontMono")], ["sans", t("settings.nameFontSans")]])}
          onChange={pick("nameFont")}
        />
      </Field>
    </Section>
  );
}

function Preview() {
  const { t } = useTranslation();
  const s = useStore((x) => x.settings);
  return (
    <Section title={t("settings.preview")}>
      <Field label={t("settings.previewMode")} hint={t("settings.previewModeHint")}>
        <Select
          value={s.previewMode}
          label={t("settings.previewMode")}
          tip={t("settings.previewModeTip")}
          options={options(["waveSpectro", "wave", "spectro"].map((m) => [m, t(`preview.view.${m}`)]))}
          onChange={pick("previewMode")}
        />
      </Field>
      <Field label={t("settings.autoAudition")} hint={t("settings.autoAuditionHint")}>
        <Check checked={s.autoAudition} label={t("settings.autoAuditionLabel")} onChange={pick("autoAudition")} />
      </Field>
      <Field label={t("settings.playOnClick")} topic="playOnClick" hint={t("settings.playOnClickHint")}>
        <Check checked={s.playOnClick} label={t("settings.playOnClickLabel")} onChange={pick("playOnClick")} />
      </Field>
      <Field label={t("settings.spaceAfterStop")} topic="spaceAfterStop" hint={t("settings.spaceAfterStopHint")}>
        <Select
          value={s.spaceAfterStop}
          label={t("settings.spaceAfterStop")}
          options={options([["resume", t("settings.spaceResume")], ["fromStart", t("settings.spaceFromStart")]])}
          onChange={pick("spaceAfterStop")}
        />
      </Field>
      <Field label={t("settings.clickGuard")} topic="clickGuard" hint={t("settings.clickGuardHint")}>
        <Select
          value={s.clickGuard}
          label={t("settings.clickGuard")}
          options={options([
            ["off", t("settings.clickGuardOff")],
            ...[2, 5, 10].map((ms): [string, string] => [`ms${ms}`, t("settings.clickGuardMs", { ms })]),
          ])}
          onChange={pick("clickGuard")}
        />
      </Field>
      <Field label={t("settings.spectroBrightness")} hint={t("settings.spectroBrightnessHint")}>
        <Fader
          className="settings-brightness"
          range={BRIGHTNESS_RANGE}
          value={s.spectroBrightness}
          onChange={(v) => st().setSpectroBrightness(v)}
          label={t("settings.spectroBrightness")}
          tip={t("settings.spectroBrightnessTip")}
          snaps={[]}
          snapLabel={() => ""}
        />
        <span className="settings-value">{Math.round(s.spectroBrightness * 100)} %</span>
      </Field>
      <Field label={t("settings.gainSnaps")} hint={t("settings.gainSnapsHint")}>
        <SnapListField values={s.gainSnapsDb} min={GAIN_RANGE.min} max={GAIN_RANGE.max} label={t("settings.gainSnaps")} onSave={pick("gainSnapsDb")} />
      </Field>
      <Field label={t("settings.pitchSnaps")} hint={t("settings.pitchSnapsHint")}>
        <SnapListField values={s.pitchSnaps} min={PITCH_RANGE.min} max={PITCH_RANGE.max} label={t("settings.pitchSnaps")} onSave={pick("pitchSnaps")} />
      </Field>
    </Section>
  );
}

function Cache() {
  const { t } = useTranslation();
  const limit = useStore((s) => s.settings.cacheLimitGb);
  return (
    <Section title={t("settings.cache")} help={<HelpButton topic="cache" label={t("settings.cache")} />}>
      <Field label={t("settings.cacheLimit")} hint={t("settings.cacheLimitHint")}>
        <TextField
          text={localDecimal(String(limit))}
          label={t("settings.cacheLimit")}
          className="cache-limit"
          step={1}
          onCommit={(text) => {
            const n = parseNumber(text);
            pick("cacheLimitGb")(n !== null && n >= 0 ? n : 0);
          }}
        />
      </Field>
      <CachePanel />
    </Section>
  );
}

function Export() {
  const { t } = useTranslation();
  const folder = useStore((s) => s.settings.exportFolder);
  return (
    <Section title={t("export.section")}>
      <Field label={t("export.folder")} hint={t("export.folderHint")}>
        <span className="export-folder">{folder ?? t("export.folderNone")}</span>
        <button type="button" className="export-choose" disabled={onSimulatedBackend()} onClick={() => void st().chooseExportFolder()}>
          {t("export.choose")}
        </button>
      </Field>
    </Section>
  );
}

function Glossary() {
  const { t } = useTranslation();
  return (
    <Section title={t("settings.glossary")} help={<HelpButton topic="glossary" label={t("settings.glossary")} />}>
      <Field hint={t("settings.glossaryHint")}>
        <button
          type="button"
          className="open-glossary"
          aria-label={t("settings.glossaryOpen")}
          data-tip={t("settings.glossaryTip")}
          onClick={() => {
            st().openSettings(false);
            st().openGlossary(true);
          }}
        >
          {t("settings.glossaryButton")}
        </button>
      </Field>
    </Section>
  );
}

function History() {
  const { t } = useTranslation();
  const days = useStore((s) => s.settings.historyDays);
  return (
    <Section title={t("settings.history")} help={<HelpButton topic="history" label={t("settings.history")} />}>
      <Field label={t("settings.historyDays")} hint={t("settings.historyDaysHint")}>
        <TextField
          text={String(days)}
          label={t("settings.historyDays")}
          className="history-days"
          step={1}
          onCommit={(text) => pick("historyDays")(wholeIn(text, 1, 365, 30))}
        />
      </Field>
    </Section>
  );
}

function Handles() {
  const { t } = useTranslation();
  const handles = useStore((s) => s.settings.handles);
  const fps = useStore((s) => s.daw?.frameRate ?? 0);
  const frames = handles.unit === "frames";
  const blocked = frames && !(fps > 0);
  const change = (patch: Partial<Settings["handles"]>) => save({ handles: { ...st().settings.handles, ...patch } });
  return (
    <>
      <Field
        label={t("settings.handles")}
        hint={frames && fps > 0 ? `${t("settings.handlesHint")} · ${t("settings.handlesFramesHint", { fps: localDecimal(String(fps)) })}` : t("settings.handlesHint")}
      >
        <TextField
          text={String(frames ? handles.frames : handles.ms)}
          label={t("settings.handles")}
          className="handles-value"
          step={frames ? 1 : 10}
          disabled={handles.wholeFile || blocked}
          tip={blocked ? t("settings.handlesFramesBlocked") : undefined}
          onCommit={(text) => {
            const n = parseNumber(text);
            if (n === null) return;
            const v = Math.max(0, n);
            change(frames ? { frames: Math.round(v) } : { ms: v });
          }}
        />
        <Select
          value={handles.unit}
          label={t("settings.handlesUnit")}
          tip={t("settings.handlesUnitTip")}
          disabled={handles.wholeFile}
          options={options([["ms", t("settings.handlesUnitMs")], ["frames", t("settings.handlesUnitFrames")]])}
          onChange={(unit) => change({ unit })}
        />
      </Field>
      <Field hint={t("settings.wholeFileHint")}>
        <Check checked={handles.wholeFile} label={t("settings.wholeFile")} onChange={(wholeFile) => change({ wholeFile })} />
      </Field>
    </>
  );
}

function Spot() {
  const { t } = useTranslation();
  const s = useStore((x) => x.settings);
  const fit = (patch: Partial<Settings["channelFit"]>) => save({ channelFit: { ...st().settings.channelFit, ...patch } });
  const envelope = (patch: Partial<Settings["envelope"]>) => save({ envelope: { ...st().settings.envelope, ...patch } });
  const normalize = (patch: Partial<Settings["normalize"]>) => save({ normalize: { ...st().settings.normalize, ...patch } });
  return (
    <Section title={t("settings.spot")} help={<HelpButton topic="handles" label={t("settings.handlesHelpLabel")} />}>
      <Handles />
      <Field label={t("settings.fadesSync")} topic="fadesFrames" hint={t("settings.fadesSyncHint")}>
        <FadeProfileEditor kind="sync" />
      </Field>
      <Field label={t("settings.fadesFill")} hint={t("settings.fadesFillHint")}>
        <FadeProfileEditor kind="fill" />
      </Field>
      <Field hint={t("settings.fillRepeatHint")}>
        <Check checked={s.fillRepeat} label={t("settings.fillRepeat")} onChange={pick("fillRepeat")} />
      </Field>
      <Field label={t("settings.crossfade")} hint={t("settings.crossfadeHint")}>
        <FadeProfileEditor kind="crossfade" />
      </Field>
      <Field label={t("settings.fadeInPreset")} topic="fadePresets" hint={t("settings.fadeInPresetHint")}>
        <PresetNameField which="fadeInPreset" label={t("settings.fadeInPreset")} />
      </Field>
      <Field label={t("settings.fadeOutPreset")} hint={t("settings.fadeOutPresetHint")}>
        <PresetNameField which="fadeOutPreset" label={t("settings.fadeOutPreset")} />
      </Field>
      <Field label={t("settings.crossfadePreset")} hint={t("settings.crossfadePresetHint")}>
        <PresetNameField which="crossfadePreset" label={t("settings.crossfadePreset")} />
      </Field>
      <PresetInstaller />
      <Field label={t("settings.envelope")} topic="envelope" hint={t("settings.envelopeHint")}>
        <Check checked={s.envelope.enabled} label={t("settings.envelope")} onChange={(enabled) => envelope({ enabled })} />
        <TextField
          text={String(s.envelope.ms)}
          label={t("settings.envelopeMs")}
          className="envelope-ms"
          step={5}
          onCommit={(text) => {
            const n = parseNumber(text);
            if (n !== null) envelope({ ms: Math.max(1, Math.round(n)) });
          }}
        />
        <Select
          value={s.envelope.shape}
          label={t("settings.envelopeShape")}
          options={options([
            ["sine", t("settings.envelopeSine")],
            ["sCurve", t("settings.envelopeSCurve")],
            ["linear", t("settings.envelopeLinear")],
          ])}
          onChange={(shape) => envelope({ shape })}
        />
      </Field>
      <Field label={t("settings.normalize")} hint={t("settings.normalizeHint")}>
        <Check checked={s.normalize.enabled} label={t("settings.normalize")} onChange={(enabled) => normalize({ enabled })} />
        <TextField
          text={signedText(s.normalize.targetDbfs)}
          label={t("settings.normalizeTarget")}
          className="normalize-target"
          step={0.5}
          onCommit={(text) => {
            const n = parseNumber(text);
            normalize({ targetDbfs: n === null ? 0 : Math.min(0, Math.max(-24, Math.round(n * 2) / 2)) + 0 });
          }}
        />
      </Field>
      <Field label={t("settings.neighbours")} topic="neighbours" hint={t("settings.neighboursHint")}>
        <Select
          value={s.neighbours}
          label={t("settings.neighbours")}
          tip={t("settings.neighboursTip")}
          options={options([["trim", t("settings.neighboursTrim")], ["overlay", t("settings.neighboursOverlay")]])}
          onChange={pick("neighbours")}
        />
      </Field>
      <Field label={t("settings.channelFit")} topic="channelFit" hint={t("settings.channelFitHint")}>
        <div className="channel-fit">
          <span>{t("settings.stereoToMono")}</span>
          <Select
            value={s.channelFit.stereoToMono}
            label={t("settings.stereoToMono")}
            options={options([
              ["sum", t("settings.stereoToMonoSum")],
              ["left", t("settings.stereoToMonoLeft")],
              ["right", t("settings.stereoToMonoRight")],
            ])}
            onChange={(stereoToMono) => fit({ stereoToMono })}
          />
          <span>{t("settings.surroundToStereo")}</span>
          <Select
            value={s.channelFit.surroundToStereo}
            label={t("settings.surroundToStereo")}
            options={options([
              ["leftRight", t("settings.surroundToStereoLr")],
              ["downmix", t("settings.surroundToStereoDownmix")],
            ])}
            onChange={(surroundToStereo) => fit({ surroundToStereo })}
          />
          <span>{t("settings.surroundToMono")}</span>
          <Select
            value={s.channelFit.surroundToMono}
            label={t("settings.surroundToMono")}
            options={options([
              ["sum", t("settings.surroundToMonoSum")],
              ["centre", t("settings.surroundToMonoCentre")],
            ])}
            onChange={(surroundToMono) => fit({ surroundToMono })}
          />
        </div>
      </Field>
    </Section>
  );
}

export function SettingsDialog() {
  const { t } = useTranslation();
  const backend = useStore((s) => s.backend);
  const closeButton = useRef<HTMLButtonElement>(null);
  const close = () => st().openSettings(false);
  useEffect(() => closeButton.current?.focus(), []);
  return (
    <Modal onClose={closingLayers(close)} label={t("settings.title")} className="settings-dialog" passKeys>
      <header className="dialog-head">
        <h2 className="modal-title">{t("settings.title")}</h2>
        <span className="dialog-version">{productLine(backend)}</span>
        <HelpButton topic="about" label={t("settings.title")} />
      </header>
      <div className="dialog-body">
        <General />
        <Preview />
        <JoystickSettings />
        <Cache />
        <Export />
        <Glossary />
        <History />
        <Spot />
      </div>
      <footer className="modal-buttons">
        <button ref={closeButton} type="button" className="dialog-close" data-tip={t("settings.closeTip")} onClick={close}>
          {t("settings.close")}
        </button>
      </footer>
    </Modal>
  );
}
