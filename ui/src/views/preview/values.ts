// The audition controls' values: ranges and rounding, the gain and pitch texts, typed numbers,
// the format badge, the clocks, the channel order and the pitch keyboard's keys.

export interface FaderRange {
  min: number;
  max: number;
  step: number;
  fine: number;
  home: number;
}

export const GAIN_RANGE: FaderRange = { min: -60, max: 12, step: 1, fine: 0.1, home: 0 };
export const PITCH_RANGE: FaderRange = { min: -24, max: 24, step: 1, fine: 0.01, home: 0 };
export const BRIGHTNESS_RANGE: FaderRange = { min: 0.25, max: 2.5, step: 0.25, fine: 0.05, home: 1 };

export const MINUS = "−";

// Decimals of a step: as many as the step itself has, so that 0.25 keeps both (one decimal
// would move 0.75 off its own grid to 0.8).
const decimalsOf = (step: number) => {
  for (let d = 0; d < 6; ++d) if (Math.abs(Math.round(step * 10 ** d) - step * 10 ** d) < 1e-9) return d;
  return 6;
};

// A value on the range: a whole number of steps (or fine steps), cut to the step's decimals and
// clamped; anything but a finite number is the home value.
export function onRange(range: FaderRange, value: number, fine = false): number {
  if (!Number.isFinite(value)) return range.home;
  const q = fine ? range.fine : range.step;
  const v = Number((Math.round(value / q) * q).toFixed(decimalsOf(q)));
  return Math.min(range.max, Math.max(range.min, v)) + 0;
}

const trimmed = (v: number, decimals: number) => {
  const whole = Math.abs(v - Math.round(v)) < 1e-9;
  return whole ? String(Math.abs(Math.round(v))) : Math.abs(v).toFixed(decimals);
};

// "−∞" at −60 dB or below; otherwise the sign (the minus sign, not a hyphen), the value without
// decimals when whole, else with one.
export function gainText(db: number, unit: string): string {
  if (!(db > GAIN_RANGE.min)) return `${MINUS}∞ ${unit}`;
  const sign = db > 0 ? "+" : db < 0 ? MINUS : "";
  return `${sign}${trimmed(Math.round(db * 10) / 10, 1)} ${unit}`;
}

export const rateOf = (semitones: number) => 2 ** (semitones / 12);

// The rate in percent with one decimal.
export const percentText = (semitones: number) => (rateOf(semitones) * 100).toFixed(1);

export const semitonesOfPercent = (p: number) => (p > 0 ? 12 * Math.log2(p / 100) : 0);

// Semitones and cents of a pitch, each without its sign, and the sign in front of both.
export function pitchParts(v: number): { sign: string; semitones: number; cents: number } {
  const t = Math.round(v * 100);
  const semitones = Math.trunc(t / 100);
  const cents = t - semitones * 100;
  const sign = semitones < 0 || cents < 0 ? MINUS : semitones > 0 || cents > 0 ? "+" : "";
  return { sign, semitones: Math.abs(semitones) + 0, cents: Math.abs(cents) + 0 };
}

// A whole number typed into the semitone field keeps the cents on its side of zero.
export function withSemitones(v: number, n: number): number {
  const cents = Math.round(v * 100) - Math.trunc(Math.round(v * 100) / 100) * 100;
  const whole = Math.round(n);
  return whole === 0 ? cents / 100 : whole + (Math.sign(whole) * Math.abs(cents)) / 100;
}

// Cents typed beside the shown semitones: the semitones plus cents / 100, so −7 with −25 typed is
// −7.25. The field shows the cents without their sign, so below zero an unsigned number counts
// away from zero as shown: "−1", "25" edited to 30 is −1.30, not −0.70.
export function withCents(v: number, c: number): number {
  const semitones = Math.trunc(Math.round(v * 100) / 100);
  return v < 0 && c > 0 ? semitones - c / 100 : semitones + c / 100;
}

// A number typed into a field: "," as the decimal sign and "−" as minus; null when it holds none.
export function parseNumber(text: string): number | null {
  const clean = text.trim().replace(/,/g, ".").replace(/[−–]/g, "-");
  if (clean === "") return null;
  const n = Number(clean);
  return Number.isFinite(n) ? n : null;
}

// "48k/24", "44.1k/16".
export function formatBadge(sampleRate: number, bitDepth: number): string {
  const k = Math.round(sampleRate / 100) / 10;
  return `${Number.isInteger(k) ? k : k.toFixed(1)}k/${bitDepth}`;
}

const two = (n: number) => String(n).padStart(2, "0");

// A length in samples: hours:minutes:seconds:frames at a frame rate, else minutes and seconds
// with one decimal, hours first when present.
export function clockText(samples: number, sampleRate: number, frameRate: number | null): string {
  const seconds = sampleRate > 0 ? Math.max(0, samples) / sampleRate : 0;
  if (frameRate !== null && frameRate > 0) {
    const whole = Math.floor(seconds);
    const frames = Math.min(Math.ceil(frameRate) - 1, Math.floor((seconds - whole) * frameRate + 1e-9));
    return `${two(Math.floor(whole / 3600))}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}:${two(frames)}`;
  }
  const tenths = Math.round(seconds * 10);
  const h = Math.floor(tenths / 36000);
  const m = Math.floor(tenths / 600) % 60;
  const s = ((tenths % 600) / 10).toFixed(1).padStart(4, "0");
  return h > 0 ? `${h}:${two(m)}:${s}` : `${m}:${s}`;
}

// Whether the chosen length falls short of the workstation's timeline range (its selection end
// after its cursor); a repeat fill covers any range, so it is never short then.
export function selectionShort(
  selectionSamples: number,
  sampleRate: number,
  daw: { cursor: number; selectionEnd: number; sampleRate: number } | null,
  fillRepeat: boolean,
): boolean {
  if (!daw || fillRepeat || sampleRate <= 0 || daw.sampleRate <= 0 || daw.selectionEnd <= daw.cursor) return false;
  return selectionSamples / sampleRate < (daw.selectionEnd - daw.cursor) / daw.sampleRate;
}

// Channels in display order with their labels: six-channel files as L, C, R, Ls, Rs, LFE.
export function channelOrder(channels: number): Array<{ index: number; label: string }> {
  if (channels === 2) return [{ index: 0, label: "L" }, { index: 1, label: "R" }];
  if (channels === 6) {
    const labels = ["L", "R", "C", "LFE", "Ls", "Rs"];
    return [0, 2, 1, 4, 5, 3].map((index) => ({ index, label: labels[index] }));
  }
  return Array.from({ length: channels }, (_, index) => ({ index, label: `Ch ${index + 1}` }));
}

// The pitch keyboard: an octave each way of the root; white keys 12 px wide, a black key at
// (white keys left of it) × 12 − 4 px.
const BLACK = new Set([1, 3, 6, 8, 10]);
export const KEY_WIDTH = 12;
export function keyboardKeys(): Array<{ interval: number; black: boolean; left: number }> {
  const keys = [];
  let whites = 0;
  for (let interval = -12; interval <= 12; ++interval) {
    const black = BLACK.has(((interval % 12) + 12) % 12);
    keys.push({ interval, black, left: black ? whites * KEY_WIDTH - 4 : whites * KEY_WIDTH });
    if (!black) whites++;
  }
  return keys;
}
