// Text widths on a canvas, so a cell whose text fits its room can go without a clip of its own:
// every clipped cell is one more layer the compositor places on each scroll step. Without a
// canvas (the test DOM) no text counts as fitting and every cell clips.
let context: OffscreenCanvasRenderingContext2D | null | undefined;
let contextFont = "";
// Short texts (durations, rates, channel words) repeat from row to row: their widths are kept.
const SHORT_TEXT = 12;
const MAX_KEPT = 4096;
const kept = new Map<string, number>();
export function textFits(text: string, font: string, room: number): boolean {
  if (context === undefined) context = typeof OffscreenCanvas === "undefined" ? null : new OffscreenCanvas(1, 1).getContext("2d");
  if (!context || font === "" || !(room > 0)) return false;
  const key = text.length <= SHORT_TEXT ? `${font}\u0000${text}` : null;
  let width = key === null ? undefined : kept.get(key);
  if (width === undefined) {
    if (font !== contextFont) {
      context.font = font;
      contextFont = font;
    }
    width = context.measureText(text).width;
    if (key !== null) {
      if (kept.size >= MAX_KEPT) kept.clear();
      kept.set(key, width);
    }
  }
  // A pixel to spare for rounding between the canvas and the laid-out line.
  return width <= room - 1;
}

// Widths kept from before the fonts finished loading no longer hold.
export function forgetTextWidths(): void {
  kept.clear();
}
