// The filter set of a search with nothing chosen: the store's first filter, the simulated
// backend's, and the base of every filter a view or a test builds.
import type { FilterSet } from "../types";

export const emptyFilter = (query = ""): FilterSet => ({
  query,
  libraries: [],
  folders: [],
  collections: [],
  savedSearches: [],
  quickFilters: [],
  formats: [],
  sampleRates: [],
  channels: [],
  covers: [],
  tags: [],
  includeBroken: false,
  noClipping: false,
  starred: false,
});

// The choice of one id in a filter list (libraries, folders, covers, tags): additive (Command or
// Control held) adds or removes it; otherwise it is chosen alone, or nothing when it already was
// the only one.
export function pickIn<T>(list: readonly T[], id: T, additive: boolean): T[] {
  if (additive) return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
  return list.length === 1 && list[0] === id ? [] : [id];
}
