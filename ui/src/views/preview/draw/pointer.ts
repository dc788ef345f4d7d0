// The pointer's rules on the wave area and the height splitter, as plain functions of positions
// in CSS pixels.
import { xOf, type Selection, type View } from "../view";

// An edge is grabbed within this many pixels of it, in the bands at the top and bottom.
export const GRAB_PX = 6;
export const GRAB_BAND_PX = 16;
// A press that moves this far becomes a drag.
export const DRAG_PX = 2;
// Shift moves a grabbed edge at this fraction of the pointer's movement.
export const FINE_FACTOR = 0.2;

export const PREVIEW_HEIGHT_DEFAULT = 148;
const PREVIEW_HEIGHT_MAX = 900;
// What the rest of the window keeps besides the wave area.
const WINDOW_RESERVE = 320;
export const SPLITTER_KEY_STEP = 10;

// The selection edge a press at (x, y) grabs: the nearer one within 6 px, when the pointer is
// within 16 px of the top or bottom and the selection is not empty; at equal distance the start
// when the pointer is left of it.
export function grabbedEdge(x: number, y: number, height: number, selection: Selection, view: View): "start" | "end" | null {
  if (selection.end <= selection.start) return null;
  if (y > GRAB_BAND_PX && y < height - GRAB_BAND_PX) return null;
  const xs = xOf(view, selection.start);
  const xe = xOf(view, selection.end);
  const ds = Math.abs(x - xs);
  const de = Math.abs(x - xe);
  if (Math.min(ds, de) > GRAB_PX) return null;
  if (ds < de) return "start";
  if (de < ds) return "end";
  return x < xs ? "start" : "end";
}

// The wave area's height: 148 to the smaller of 900 and the window less 320 (never below 148),
// whole pixels.
export function clampPreviewHeight(height: number, windowHeight: number): number {
  const hi = Math.max(PREVIEW_HEIGHT_DEFAULT, Math.min(PREVIEW_HEIGHT_MAX, windowHeight - WINDOW_RESERVE));
  const h = Number.isFinite(height) ? height : PREVIEW_HEIGHT_DEFAULT;
  return Math.round(Math.min(hi, Math.max(PREVIEW_HEIGHT_DEFAULT, h)));
}
