// Reading result rows and collections, for the store and for the views that list them.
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

export interface AudioProps {
  duration: number; // samples
  sampleRate: number;
  bitDepth: number;
  channels: number;
  format: string;
}

// A sound's audio properties, or null for a file that could not be read.
export function propsOf(row: Json | null | undefined): AudioProps | null {
  const p = asRow(row ?? null).props;
  if (p === null || typeof p !== "object" || Array.isArray(p)) return null;
  const num = (v: Json | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    duration: Math.max(0, Math.round(num(p.duration))),
    sampleRate: num(p.sampleRate),
    bitDepth: num(p.bitDepth),
    channels: Math.max(1, Math.round(num(p.channels))),
    format: typeof p.format === "string" ? p.format : "",
  };
}
