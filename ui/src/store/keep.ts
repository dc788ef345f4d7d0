// The view the main page keeps in its address: the query, the sort and the chosen sound. The
// address is held by the window, outside the page's process, so when that process dies the shell
// loads the page again at this address and the page comes back as it was.
import type { Json } from "../types";
import { asRow } from "../model/rows";

export interface KeptView {
  query: string;
  sort: string;
  dir: "asc" | "desc";
  row: Json | null;
}

const PREFIX = "#view=";
// The engine refuses more than about a hundred address changes in 30 s: the view is written once
// the changes pause.
export const KEEP_DELAY_MS = 400;

// The fields of the store the view comes from.
export interface ViewSource {
  filter: { query: string };
  sort: string;
  dir: "asc" | "desc";
  selectedRow: unknown;
}

export const viewOf = (s: ViewSource): KeptView => ({
  query: s.filter.query,
  sort: s.sort,
  dir: s.dir,
  row: s.selectedRow !== null && typeof asRow(s.selectedRow as Json).id === "number" ? (s.selectedRow as Json) : null,
});

export const viewFragment = (view: KeptView): string => PREFIX + encodeURIComponent(JSON.stringify(view));

// The view an address fragment holds; null for anything else, or a part of the wrong form.
export function readView(fragment: string): KeptView | null {
  if (!fragment.startsWith(PREFIX)) return null;
  let value: unknown;
  try {
    value = JSON.parse(decodeURIComponent(fragment.slice(PREFIX.length)));
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.query !== "string" || typeof v.sort !== "string" || (v.dir !== "asc" && v.dir !== "desc")) return null;
  const row = v.row !== null && typeof v.row === "object" && typeof (v.row as { id?: unknown }).id === "number" ? (v.row as Json) : null;
  return { query: v.query, sort: v.sort, dir: v.dir, row };
}

// The view this page was loaded with, read once at start, before the page writes its own.
export const loadedView = (): KeptView | null => (typeof location === "undefined" ? null : readView(location.hash));

// Writes the view into the address a pause after it changes; answers the stop.
export function keepView(subscribe: (listener: (s: ViewSource) => void) => () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let written = typeof location === "undefined" ? "" : location.hash;
  let next = written;
  let seen: unknown[] = [];
  const stop = subscribe((s) => {
    // Most changes (the playhead, the levels) touch none of the view's fields.
    const now = [s.filter.query, s.sort, s.dir, s.selectedRow];
    if (now.every((v, i) => v === seen[i])) return;
    seen = now;
    next = viewFragment(viewOf(s));
    if (next === written || timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      if (next === written) return;
      written = next;
      history.replaceState(history.state, "", next);
    }, KEEP_DELAY_MS);
  });
  return () => {
    stop();
    if (timer !== null) clearTimeout(timer);
  };
}
