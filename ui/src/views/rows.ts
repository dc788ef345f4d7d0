// Reading result rows and collections for the table and its menus.
import type { Json } from "../types";

export type Row = Record<string, Json>;
export const asRow = (j: Json): Row => (j !== null && typeof j === "object" && !Array.isArray(j) ? j : {});
export const idOf = (j: Json): number => {
  const id = asRow(j).id;
  return typeof id === "number" ? id : Number.NaN;
};

export interface CollectionNode {
  id: number;
  name: string;
  color: string | null;
  depth: number;
}

// Collections as a tree in display order: children under their parent, each level by `order`
// then by name ignoring case.
export function collectionTree(list: Json[]): CollectionNode[] {
  const items = list.map(asRow).filter((c) => typeof c.id === "number");
  const ids = new Set(items.map((c) => c.id as number));
  const children = new Map<number | null, Row[]>();
  for (const c of items) {
    const parent = typeof c.parentId === "number" && ids.has(c.parentId) ? c.parentId : null;
    children.set(parent, [...(children.get(parent) ?? []), c]);
  }
  const ordered = (a: Row, b: Row) => {
    const oa = typeof a.order === "number" ? a.order : 0;
    const ob = typeof b.order === "number" ? b.order : 0;
    if (oa !== ob) return oa - ob;
    return String(a.name ?? "").localeCompare(String(b.name ?? ""), undefined, { sensitivity: "base" });
  };
  const out: CollectionNode[] = [];
  const seen = new Set<number>();
  const walk = (parent: number | null, depth: number) => {
    for (const c of [...(children.get(parent) ?? [])].sort(ordered)) {
      const id = c.id as number;
      if (seen.has(id)) continue;
      seen.add(id);
      out.push({ id, name: String(c.name ?? ""), color: typeof c.color === "string" ? c.color : null, depth });
      walk(id, depth + 1);
    }
  };
  walk(null, 0);
  return out;
}

// Text widths on a canvas, so a cell whose text fits its room can go without a clip of its own:
// every clipped cell is one more piece the compositor places on each scroll step. Without a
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
