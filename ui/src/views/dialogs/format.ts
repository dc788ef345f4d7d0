// The dialogs' values in words and back: byte sizes, whole numbers typed into fields, snap
// lists, history times and the line that tells what a past spot did.
import { localDecimal, t } from "../../i18n";
import { lengthText, timecodeText } from "../../model/timecode";
import { asRow } from "../../model/rows";
import type { Json } from "../../types";
import { channelOrder, MINUS, parseNumber } from "../preview/values";

// "0 Б", "512 B", "1,5 КБ": powers of 1024 in the language's units, bytes whole, else one decimal.
export function sizeText(bytes: number): string {
  const units = t("settings.sizeUnits").split(",");
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  const number = unit === 0 ? String(Math.round(value)) : localDecimal(value.toFixed(1));
  return `${number} ${units[unit]}`;
}

// A whole number typed into a field, rounded and kept in [min, max]; `fallback` when the text
// holds no number.
export function wholeIn(text: string, min: number, max: number, fallback: number): number {
  const n = parseNumber(text);
  if (n === null) return fallback;
  return Math.min(max, Math.max(min, Math.round(n)));
}

// A number typed into a field kept at `min` or more; `fallback` when the text holds none.
export function atLeast(text: string, min: number, fallback: number): number {
  const n = parseNumber(text);
  return n === null ? fallback : Math.max(min, n);
}

// A value with the minus sign instead of a hyphen, in the language's decimal form.
export const signedText = (v: number): string => localDecimal(String(v)).replace("-", MINUS);

export const snapsText = (values: number[]): string => values.map(signedText).join(", ");

// An edited snap list: parts split at ";", "," and spaces ("−" read as minus); null when a part
// is not a number. Each value is clamped, rounded to hundredths, repeats dropped, sorted, and the
// lowest eight kept.
export function parseSnaps(text: string, min: number, max: number): number[] | null {
  const parts = text.replace(/[−–]/g, "-").split(/[;,\s]+/).filter((p) => p !== "");
  const values: number[] = [];
  for (const part of parts) {
    const n = Number(part);
    if (!Number.isFinite(n)) return null;
    values.push(Math.round(Math.min(max, Math.max(min, n)) * 100) / 100 + 0);
  }
  return [...new Set(values)].sort((a, b) => a - b).slice(0, 8);
}

const two = (n: number) => String(n).padStart(2, "0");

// "14:05" for a time of today, else "17/12 14:05" (English) or "17.12 14:05" (Russian); local time.
export function historyTime(at: number, now: number, language: string): string {
  const d = new Date(at);
  const today = new Date(now);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const sameDay = d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
  if (sameDay) return time;
  const sep = language === "ru" ? "." : "/";
  return `${two(d.getDate())}${sep}${two(d.getMonth() + 1)} ${time}`;
}

const num = (v: Json | undefined, fallback = 0): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

// "+1.5", "−0.25", "+2": a sign, and at most two decimals without trailing zeros.
export function pitchText(semitones: number): string {
  const v = Math.round(semitones * 100) / 100;
  const sign = v > 0 ? "+" : v < 0 ? MINUS : "";
  return `${sign}${localDecimal(String(Math.abs(v)))}`;
}

// The channels a spot used, when not all of them or summed: "Σ L+R", "L"; null otherwise.
export function spotChannels(spot: Json, file: Json): string | null {
  const channels = asRow(asRow(spot).channels ?? null);
  const enabled = Array.isArray(channels.enabled) ? channels.enabled.filter((c): c is number => typeof c === "number") : [];
  const summed = channels.sumMono === true;
  const count = num(asRow(asRow(file).props ?? null).channels, Math.max(0, ...enabled.map((c) => c + 1)));
  if (enabled.length === 0 || (!summed && enabled.length >= count)) return null;
  const labels = channelOrder(count).filter((c) => enabled.includes(c.index)).map((c) => c.label);
  return `${summed ? "Σ " : ""}${labels.join("+")}`;
}

// The spot's line: the track, session and cursor, then the channels when they were chosen.
export function spotLine(spot: Json, file: Json): string {
  const s = asRow(spot);
  const rate = num(s.sampleRate);
  const line = t("history.spotLine", {
    track: String(s.track ?? ""),
    session: String(s.session ?? ""),
    cursor: timecodeText(num(s.cursor), rate, num(s.frameRate)),
  });
  const channels = spotChannels(spot, file);
  return channels === null ? line : `${line} · ${t("history.channelsLine", { channels })}`;
}

// What the spot did besides placing the sound, joined by " · ".
export function spotDetails(spot: Json): string {
  const s = asRow(spot);
  const d = asRow(s.details ?? null);
  if (s.details === null || s.details === undefined) return "";
  const rate = num(s.sampleRate);
  const ms = (samples: number) => (rate > 0 ? Math.round((samples / rate) * 1000) : 0);
  const parts: string[] = [];
  if (d.kind === "fill") {
    if (d.repeat === true) parts.push(t("history.kindRepeat", { copies: num(d.copies) }));
    else parts.push(t("history.kindFill", { length: lengthText(num(d.rangeOut) - num(d.rangeIn), rate, num(s.frameRate)) }));
  } else parts.push(t("history.kindSync"));
  const fadeIn = num(d.fadeIn);
  const fadeOut = num(d.fadeOut);
  if (fadeIn > 0 || fadeOut > 0) parts.push(t("history.fades", { fadeIn: ms(fadeIn), fadeOut: ms(fadeOut) }));
  if (num(d.crossfade) > 0) parts.push(t("history.crossfade"));
  if (d.swapLr === true) parts.push("LR swap");
  if (d.reverse === true) parts.push(t("history.reverse"));
  if (typeof d.normalizeDbfs === "number")
    parts.push(t("history.normalize", { target: localDecimal(d.normalizeDbfs.toFixed(1)).replace("-", MINUS) }));
  if (num(d.envelopeMs) > 0) parts.push(t("history.envelope", { ms: num(d.envelopeMs) }));
  if (num(d.pitchSemitones) !== 0) parts.push(t("history.pitch", { value: pitchText(num(d.pitchSemitones)) }));
  return parts.join(" · ");
}
