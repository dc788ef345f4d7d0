// The wave area's colours, read once per renderer from the page's theme tokens, each with the
// value the area falls back to when the token is missing.

export type Rgb = readonly [number, number, number];

export const GREY: Rgb = [122, 128, 148];

const byte = (text: string): number | null => {
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 && n <= 255 ? Math.round(n) : null;
};

const triple = (parts: string[]): Rgb | null => {
  if (parts.length < 3) return null;
  const [r, g, b] = parts.slice(0, 3).map((p) => byte(p.trim()));
  return r === null || g === null || b === null ? null : [r, g, b];
};

// A token's colour: "#rrggbb", an "rgb(…)" or "rgba(…)" triple, or a bare "r, g, b" triple (the
// accent token holds one, for use inside rgba()); anything else is grey.
export function readColour(text: string): Rgb {
  const t = text.trim();
  const hex = /^#([0-9a-f]{6})$/i.exec(t);
  if (hex) {
    const n = parseInt(hex[1], 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }
  const call = /^rgba?\(([^)]*)\)$/i.exec(t);
  if (call) return triple(call[1].split(",")) ?? GREY;
  const bare = t.split(",");
  if (bare.length === 3) return triple(bare) ?? GREY;
  return GREY;
}

export const css = ([r, g, b]: Rgb, alpha = 1): string => (alpha >= 1 ? `rgb(${r}, ${g}, ${b})` : `rgba(${r}, ${g}, ${b}, ${alpha})`);

export interface PreviewPalette {
  background: string;
  axis: string;
  accent: Rgb;
  selection: string;
  handles: string;
  sync: string;
  edge: string;
  fadeStroke: string;
  fadeFill: string;
  playhead: string;
  laneLabel: string;
  marker: string;
  markerLine: string;
  rulerBackground: string;
  rulerTick: string;
  rulerText: string;
  veil: string;
  ramp: Rgb[];
  // Colour cells of a sketch not yet computed.
  placeholder: Rgb;
}

// `token(name)` answers the custom property's value, "" when it is not set.
export function previewPalette(token: (name: string) => string): PreviewPalette {
  const read = (name: string, fallback: string): Rgb => {
    const value = token(name).trim();
    return readColour(value === "" ? fallback : value);
  };
  const accent = read("--ks-accent-rgb", "20, 200, 180");
  const marker = read("--ks-amber", "#f0b040");
  const text2 = css(read("--ks-tx2", "#7a8094"));
  const ramp = ["#14161b", "#262b35", "#454c5c", "#7b8493", "#c6cfdb"].map((fallback, i) => read(`--ks-spectro-${i}`, fallback));
  return {
    background: css(read("--ks-bg", "#0c0d10")),
    axis: css(read("--ks-bd2", "#2e3340")),
    accent,
    selection: css(accent, 0.12),
    handles: "rgba(122, 128, 148, 0.16)",
    sync: css(accent),
    edge: css(accent),
    fadeStroke: css(accent, 0.85),
    fadeFill: css(accent, 0.16),
    playhead: css(read("--ks-tx", "#c9cdd8")),
    laneLabel: text2,
    marker: css(marker),
    markerLine: css(marker, 0.55),
    rulerBackground: css(read("--ks-bg2", "#121419")),
    rulerTick: css(read("--ks-tx3", "#4c5262")),
    rulerText: text2,
    veil: "rgba(12, 13, 16, 0.62)",
    ramp,
    placeholder: [214, 227, 245],
  };
}

// The palette of the page's root element.
export function pagePalette(): PreviewPalette {
  const style = getComputedStyle(document.documentElement);
  return previewPalette((name) => style.getPropertyValue(name));
}

// The page's interface and monospace fonts for the canvas texts.
export function pageFonts(): { ui: string; mono: string } {
  const style = getComputedStyle(document.documentElement);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return { ui: read("--ks-font-ui", "sans-serif"), mono: read("--ks-font-mono", "monospace") };
}
