// A pill in a Pro Tools track's colour with text that stays readable on it: dark or white text,
// whichever contrasts better, and the colour nudged until the contrast reaches 4.5.

type Rgb = [number, number, number];

const DARK: Rgb = [11, 13, 16];
const WHITE: Rgb = [255, 255, 255];
export const DARK_TEXT = "#0b0d10";
export const WHITE_TEXT = "#ffffff";
const MIN_CONTRAST = 4.5;
const MAX_STEPS = 40;

// Six hexadecimal digits, or eight with the alpha first, after an optional "#"; else null.
export function parseTrackColour(text: string | null | undefined): Rgb | null {
  if (typeof text !== "string") return null;
  const hex = text.startsWith("#") ? text.slice(1) : text;
  if (!/^([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(hex)) return null;
  const rgb = hex.length === 8 ? hex.slice(2) : hex;
  return [0, 2, 4].map((i) => parseInt(rgb.slice(i, i + 2), 16)) as Rgb;
}

const channel = (c: number) => {
  const v = c / 255;
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
};
const luminance = ([r, g, b]: Rgb) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
function contrast(a: Rgb, b: Rgb): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export interface PillColours {
  background: string;
  color: string;
}

// The pill's background and text for a track colour; null for a colour that does not parse.
export function trackPill(colour: string | null | undefined): PillColours | null {
  let rgb = parseTrackColour(colour);
  if (!rgb) return null;
  const dark = contrast(rgb, DARK) >= contrast(rgb, WHITE);
  const text = dark ? DARK : WHITE;
  for (let i = 0; i < MAX_STEPS && contrast(rgb, text) < MIN_CONTRAST; ++i)
    rgb = rgb.map((c) => (dark ? c + (255 - c) * 0.08 : c * 0.92)) as Rgb;
  const [r, g, b] = rgb.map((c) => Math.round(c));
  return { background: `rgb(${r}, ${g}, ${b})`, color: dark ? DARK_TEXT : WHITE_TEXT };
}
