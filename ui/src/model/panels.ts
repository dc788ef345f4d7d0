// Side panels: which of them fit beside the results, and what a toggle makes of them.
// Stored as the settings `leftPanel` and `rightPanel`.
import type { PanelState } from "../types";

export type { PanelState };

export const PANEL_MIN = 180;
export const PANEL_MAX = 560;
export const RESULTS_MIN = 520;
export type Side = "left" | "right";

export const clampPanelWidth = (width: number): number => Math.round(Math.min(PANEL_MAX, Math.max(PANEL_MIN, width)));

export interface Fitted {
  left: boolean;
  right: boolean;
}

// Hides the panels without `keep`, right first, while the results would get too little room.
export function fitPanels(windowWidth: number, left: PanelState, right: PanelState): Fitted {
  const shown: Fitted = { left: left.visible, right: right.visible };
  if (windowWidth <= 0) return shown;
  const room = () => windowWidth - (shown.left ? left.width : 0) - (shown.right ? right.width : 0);
  for (const [side, panel] of [
    ["right", right],
    ["left", left],
  ] as const) {
    if (room() < RESULTS_MIN && shown[side] && !panel.keep) shown[side] = false;
  }
  return shown;
}

// The panel states after a toggle of one side: a shown panel hides; a hidden one shows, kept
// when it would otherwise be hidden again for lack of room.
export function togglePanelState(
  side: Side,
  windowWidth: number,
  left: PanelState,
  right: PanelState,
): { left: PanelState; right: PanelState } {
  const panels = { left, right };
  const shownNow = fitPanels(windowWidth, left, right)[side];
  if (shownNow) return { ...panels, [side]: { ...panels[side], visible: false, keep: false } };
  const wanted = { ...panels, [side]: { ...panels[side], visible: true, keep: false } };
  const fits = fitPanels(windowWidth, wanted.left, wanted.right)[side];
  return { ...panels, [side]: { ...panels[side], visible: true, keep: !fits } };
}
