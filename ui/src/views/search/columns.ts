// The results table's columns: their defaults, the merge of a stored layout with them, and the
// text of each cell.
import { localDecimal, t as text } from "../../i18n";
import { asRow } from "../../model/rows";
import type { Json } from "../../types";

export interface ColumnDef {
  key: string;
  sort: string | null;
  width: number;
  min: number;
  shown: boolean;
  label: string;
}

export interface ColumnLayout {
  key: string;
  visible: boolean;
  width: number;
}

export const COLUMNS: ColumnDef[] = [
  { key: "star", sort: "starred", width: 28, min: 28, shown: true, label: "table.star" },
  { key: "name", sort: "name", width: 320, min: 140, shown: true, label: "table.name" },
  { key: "duration", sort: "duration", width: 104, min: 56, shown: true, label: "table.duration" },
  { key: "sampleRate", sort: "sampleRate", width: 64, min: 48, shown: true, label: "table.sampleRate" },
  { key: "bitDepth", sort: "bitDepth", width: 48, min: 40, shown: false, label: "table.bitDepth" },
  { key: "channels", sort: "channels", width: 76, min: 48, shown: true, label: "table.channels" },
  { key: "library", sort: "library", width: 170, min: 90, shown: true, label: "table.library" },
  { key: "category", sort: "category", width: 130, min: 80, shown: false, label: "table.category" },
  { key: "added", sort: "added", width: 96, min: 72, shown: false, label: "table.added" },
  { key: "peak", sort: "peak", width: 64, min: 48, shown: false, label: "table.peak" },
  { key: "format", sort: null, width: 64, min: 40, shown: false, label: "table.format" },
  { key: "description", sort: "description", width: 240, min: 120, shown: true, label: "table.description" },
];

const byKey = new Map(COLUMNS.map((c) => [c.key, c]));
export const columnDef = (key: string): ColumnDef => byKey.get(key) ?? COLUMNS[1];

// The stored layout read against the known columns: unknown and repeated keys dropped, widths
// raised to the minimum, the name always visible, and missing columns put back after the column
// that precedes them in the default order.
export function mergeColumns(stored: readonly unknown[] | null | undefined): ColumnLayout[] {
  const out: ColumnLayout[] = [];
  for (const item of stored ?? []) {
    const r = asRow(item as Json);
    if (typeof r.key !== "string") continue;
    const def = byKey.get(r.key);
    if (!def || out.some((c) => c.key === def.key)) continue;
    const width = typeof r.width === "number" && Number.isFinite(r.width) ? Math.max(def.min, Math.round(r.width)) : def.width;
    const visible = def.key === "name" ? true : typeof r.visible === "boolean" ? r.visible : def.shown;
    out.push({ key: def.key, visible, width });
  }
  COLUMNS.forEach((def, index) => {
    if (out.some((c) => c.key === def.key)) return;
    let at = 0;
    for (let i = index - 1; i >= 0; --i) {
      const before = out.findIndex((c) => c.key === COLUMNS[i].key);
      if (before >= 0) {
        at = before + 1;
        break;
      }
    }
    out.splice(at, 0, { key: def.key, visible: def.shown, width: def.width });
  });
  return out;
}

// Moves the column `from` before the column `before` (null: to the end).
export function moveColumn(layout: ColumnLayout[], from: string, before: string | null): ColumnLayout[] {
  const moving = layout.find((c) => c.key === from);
  if (!moving || from === before) return layout;
  const rest = layout.filter((c) => c.key !== from);
  const at = before === null ? rest.length : rest.findIndex((c) => c.key === before);
  rest.splice(at < 0 ? rest.length : at, 0, moving);
  return rest;
}

const DASH = "—";

export function formatDuration(samples: number, rate: number): string {
  if (!(rate > 0)) return DASH;
  const tenths = Math.round((samples / rate) * 10);
  const hours = Math.floor(tenths / 36000);
  const minutes = Math.floor((tenths % 36000) / 600);
  const seconds = (tenths % 600) / 10;
  const sec = seconds.toFixed(1).padStart(4, "0");
  return localDecimal(hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${sec}` : `${minutes}:${sec}`);
}

export function formatRate(rate: number): string {
  const k = Math.round(rate / 100) / 10;
  return `${localDecimal(Number.isInteger(k) ? String(k) : k.toFixed(1))}k`;
}

export function formatPeak(db: Json | undefined): string {
  if (typeof db !== "number") return DASH;
  // The gain field's unit word, so that one panel never shows both "dB" and "дБ".
  const unit = text("preview.gainUnit");
  if (db >= 0) return `0 ${unit}`;
  return `−${localDecimal(Math.abs(db).toFixed(1))} ${unit}`;
}

export function formatDate(seconds: number): string {
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

type Translate = (key: string) => string;

// The plain text of a cell (the star and name cells add their own parts around it).
export function cellText(key: string, row: Record<string, Json>, t: Translate): string {
  const props = asRow(row.props ?? null);
  const meta = asRow(row.metadata ?? null);
  const num = (v: Json | undefined) => (typeof v === "number" ? v : null);
  const str = (v: Json | undefined) => (typeof v === "string" && v !== "" ? v : null);
  switch (key) {
    case "name":
      return str(row.name) ?? DASH;
    case "duration": {
      const d = num(props.duration);
      const r = num(props.sampleRate);
      return d === null || r === null ? DASH : formatDuration(d, r);
    }
    case "sampleRate": {
      const r = num(props.sampleRate);
      return r === null || r <= 0 ? DASH : formatRate(r);
    }
    case "bitDepth": {
      const b = num(props.bitDepth);
      return b === null || b === 0 ? DASH : String(b);
    }
    case "channels": {
      const c = num(props.channels);
      if (c === null) return DASH;
      return c === 1 ? t("table.mono") : c === 2 ? t("table.stereo") : String(c);
    }
    case "library":
      return str(row.libraryName) ?? DASH;
    case "category": {
      const parts = [str(meta.category), str(meta.subcategory)].filter((p) => p !== null);
      return parts.length ? parts.join(" · ") : DASH;
    }
    case "added": {
      const a = num(row.addedAt);
      return a === null ? DASH : formatDate(a);
    }
    case "peak":
      return formatPeak(row.peakDb);
    case "format":
      return (str(props.format) ?? str(row.ext) ?? DASH).toUpperCase();
    case "description":
      return str(meta.description) ?? DASH;
    default:
      return "";
  }
}
