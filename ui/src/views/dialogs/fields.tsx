// The small fields the settings are made of: a labelled row, a check box, a number typed as text,
// a snap list, a fade profile, a preset name with its check, and the preset installer.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { api, errorText } from "../../transport/api";
import { t as translate } from "../../i18n";
import { useStore } from "../../store";
import type { Json, Settings } from "../../types";
import { parseSnaps, snapsText } from "./format";
import { pushLayer } from "./layers";
import { Select, type SelectOption } from "./Select";
import type { Topic } from "../help/chapters";
import { HelpButton } from "../help/HelpViewer";

export const st = useStore.getState;

export type Severity = "success" | "info" | "warn" | "error";
export interface Note {
  text: string;
  severity: Severity;
}

// What became of a dialog's own action, shown in the dialog: the main window's message line is
// dimmed behind it. The message line still gets it, for its log.
export function DialogNote({ note }: { note: Note | null }) {
  if (note === null) return null;
  return (
    <div className={`dialog-note ${note.severity}`} role={note.severity === "error" || note.severity === "warn" ? "alert" : "status"}>
      {note.text}
    </div>
  );
}

export const tell = (show: (note: Note) => void, text: string, severity: Severity) => {
  show({ text, severity });
  st().notify(text, severity);
};
export const save = (patch: Partial<Settings>) => void st().updateSettings(patch);

export function Field({
  label,
  hint,
  children,
  className,
  topic,
}: {
  label?: string;
  hint?: string;
  children: ReactNode;
  className?: string;
  // The help's topic for the field's "?" button.
  topic?: Topic;
}) {
  return (
    <div className={`settings-field ${className ?? ""}`}>
      {label !== undefined && (
        <span className="settings-label">
          {label}
          {topic && <HelpButton topic={topic} label={label} />}
        </span>
      )}
      <div className="settings-control">{children}</div>
      {hint && <div className="settings-hint">{hint}</div>}
    </div>
  );
}

export function Check({ checked, onChange, label, tip }: { checked: boolean; onChange: (on: boolean) => void; label: string; tip?: string }) {
  return (
    <label className="settings-check" data-tip={tip}>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

// A text field for a number: the edit is handed over as typed on leaving the field or on Enter,
// Escape drops it; the arrow keys hand over the shown value plus or minus `step`.
export function TextField({
  text,
  label,
  onCommit,
  step,
  disabled,
  tip,
  className,
  invalid,
  onEdit,
}: {
  text: string;
  label: string;
  onCommit: (text: string) => void;
  step?: number;
  disabled?: boolean;
  tip?: string;
  className?: string;
  invalid?: boolean;
  onEdit?: (text: string | null) => void;
}) {
  const [edit, setEdit] = useState<string | null>(null);
  const forget = useRef(false);
  const box = useRef<HTMLInputElement>(null);
  // While an edit is open, the dialog's Escape drops it instead of closing the dialog.
  const layer = useRef<(() => void) | null>(null);
  const endLayer = () => {
    layer.current?.();
    layer.current = null;
  };
  useEffect(() => endLayer, []);
  const change = (next: string | null) => {
    setEdit(next);
    onEdit?.(next);
  };
  const commit = () => {
    endLayer();
    const skip = forget.current;
    forget.current = false;
    const typed = edit;
    change(null);
    if (typed !== null && !skip && typed !== text) onCommit(typed);
  };
  return (
    <input
      ref={box}
      type="text"
      className={`settings-input ${className ?? ""}${invalid ? " invalid" : ""}`}
      aria-label={label}
      aria-invalid={invalid || undefined}
      data-tip={tip}
      disabled={disabled}
      value={edit ?? text}
      onFocus={() => {
        setEdit(text);
        endLayer();
        layer.current = pushLayer(() => {
          layer.current = null;
          forget.current = true;
          box.current?.blur();
        });
      }}
      onChange={(e) => change(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") e.currentTarget.blur();
        else if (e.key === "Escape") {
          e.preventDefault();
          forget.current = true;
          e.currentTarget.blur();
        } else if (step !== undefined && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
          e.preventDefault();
          const n = Number((edit ?? text).replace(/,/g, ".").replace(/[−–]/g, "-"));
          if (Number.isFinite(n)) onCommit(String(n + (e.key === "ArrowUp" ? step : -step)));
          setEdit(null);
        }
      }}
    />
  );
}

// A list of values in a range: shown with "−" for minus; an edit with a part that is not a
// number marks the field and saves nothing.
export function SnapListField({
  values,
  min,
  max,
  label,
  onSave,
}: {
  values: number[];
  min: number;
  max: number;
  label: string;
  onSave: (values: number[]) => void;
}) {
  const [invalid, setInvalid] = useState(false);
  return (
    <TextField
      text={snapsText(values)}
      label={label}
      className="snap-list"
      invalid={invalid}
      onEdit={(text) => setInvalid(text !== null && parseSnaps(text, min, max) === null)}
      onCommit={(text) => {
        const parsed = parseSnaps(text, min, max);
        if (parsed === null) return;
        if (parsed.join() !== values.join()) onSave(parsed);
      }}
    />
  );
}

type Fade = Settings["fades"]["sync"];
type FadeKind = "sync" | "fill" | "crossfade";

// One fade profile: its length, unit, "as handles" (sync only) and placement (sync and fill).
export function FadeProfileEditor({ kind }: { kind: FadeKind }) {
  const { t } = useTranslation();
  const fade = useStore((s) => s.settings.fades[kind]);
  const change = (patch: Partial<Fade>) => {
    const fades = st().settings.fades;
    save({ fades: { ...fades, [kind]: { ...fades[kind], ...patch } } });
  };
  const like = kind === "sync" && fade.likeHandles;
  const units: SelectOption[] = [
    { value: "frames", label: t("settings.handlesUnitFrames") },
    { value: "ms", label: t("settings.handlesUnitMs") },
  ];
  const placements: SelectOption[] = [
    { value: "plus", label: t("settings.fadePlus") },
    { value: "minus", label: t("settings.fadeMinus") },
  ];
  return (
    <div className={`fade-profile fade-${kind}`}>
      <TextField
        text={String(fade.length)}
        label={t("settings.fadeLengthTip")}
        tip={t("settings.fadeLengthTip")}
        step={1}
        disabled={like}
        onCommit={(text) => {
          const n = Number(text.replace(/,/g, ".").replace(/[−–]/g, "-"));
          if (Number.isFinite(n)) change({ length: Math.max(0, Math.round(n)) });
        }}
      />
      <Select
        value={fade.unit}
        options={units}
        label={t("settings.fadeUnit")}
        tip={like ? t("settings.fadeLikeHandlesTip") : t("settings.fadeUnitTip")}
        disabled={like}
        onChange={(unit) => change({ unit })}
      />
      {kind === "sync" && <Check checked={fade.likeHandles} label={t("settings.fadeLikeHandles")} onChange={(likeHandles) => change({ likeHandles })} />}
      {kind !== "crossfade" && (
        <Select
          value={fade.placement}
          options={placements}
          label={t("settings.fadePlacement")}
          tip={t("settings.fadePlacementTip")}
          onChange={(placement) => change({ placement })}
        />
      )}
    </div>
  );
}

export const PRESET_CHECK_MS = 250;
type PresetKey = "fadeInPreset" | "fadeOutPreset" | "crossfadePreset";
const WINDOWS: Record<PresetKey, string> = { fadeInPreset: "fadeIn", fadeOutPreset: "fadeOut", crossfadePreset: "crossFade" };

// The warning a preset check's answer gives, or null.
export function presetWarning(answer: Json): string | null {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return null;
  const status = answer.status;
  if (status === "missing") return translate("settings.presetMissing");
  if (status === "case") return translate("settings.presetCase", { actual: String(answer.actual ?? "") });
  if (status === "elsewhere")
    return answer.own === true ? translate("settings.presetTwin") : translate("settings.presetOtherFolder", { folder: String(answer.folder ?? "") });
  return null;
}

// A preset's name: checked 250 ms after each change, saved trimmed (empty as null) on leaving the
// field or on Enter when it changed.
export function PresetNameField({ which, label }: { which: PresetKey; label: string }) {
  const { t } = useTranslation();
  const stored = useStore((s) => s.settings.fades[which]);
  const [text, setText] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const asked = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
    asked.current = -1;
  }, []);
  const typed = (value: string) => {
    setText(value);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      const seq = ++asked.current;
      api.checkFadePreset(WINDOWS[which], value).then(
        (answer) => seq === asked.current && setWarning(presetWarning(answer)),
        () => seq === asked.current && setWarning(null),
      );
    }, PRESET_CHECK_MS);
  };
  const commit = () => {
    if (text === null) return;
    const trimmed = text.trim();
    const name = trimmed === "" ? null : trimmed;
    setText(null);
    if (name !== stored) save({ fades: { ...st().settings.fades, [which]: name } });
  };
  return (
    <div className="preset-name">
      <input
        type="text"
        className="settings-input"
        aria-label={label}
        placeholder={t("settings.presetPlaceholder")}
        data-tip={t("settings.fadePresetTip")}
        value={text ?? stored ?? ""}
        onChange={(e) => typed(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") commit();
        }}
      />
      {warning && (
        <div className="settings-hint warn" role="status">
          {warning}
        </div>
      )}
    </div>
  );
}

// Installs the program's fade presets and says what became of each.
export function PresetInstaller() {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [note, setNote] = useState<Note | null>(null);
  const install = async () => {
    setRunning(true);
    setNote(null);
    try {
      const answer = await api.installFadePresets();
      const r = answer !== null && typeof answer === "object" && !Array.isArray(answer) ? answer : {};
      const items = (Array.isArray(r.items) ? r.items : []).map((i) => (i !== null && typeof i === "object" && !Array.isArray(i) ? i : {}));
      const named = (outcome: string) => items.filter((i) => i.outcome === outcome).map((i) => String(i.name ?? ""));
      const kept = named("kept");
      const installed = named("installed");
      if (kept.length > 0) tell(setNote, translate("presets.kept", { names: kept.join(", "), folder: String(r.folder ?? "") }), "warn");
      else if (installed.length > 0) tell(setNote, translate("presets.installed", { names: installed.join(", ") }), "success");
      else tell(setNote, translate("presets.same"), "info");
    } catch (e) {
      tell(setNote, errorText(e), "error");
    } finally {
      setRunning(false);
    }
  };
  return (
    <Field label={t("presets.label")} hint={t("presets.hint")}>
      <button type="button" className="preset-install" data-tip={t("presets.tip")} disabled={running} onClick={() => void install()}>
        {t("presets.button")}
      </button>
      <DialogNote note={note} />
    </Field>
  );
}
