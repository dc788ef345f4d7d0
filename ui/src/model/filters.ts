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
