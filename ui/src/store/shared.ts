// What the slices share: the request counters, the results' index by id, the native events a
// slice follows, and small helpers of the actions.
import type { StateCreator } from "zustand";
import { asRow } from "../model/rows";
import type { Json } from "../types";
import type { AppState } from "./index";

export type SetState = Parameters<StateCreator<AppState>>[0];
export type GetState = Parameters<StateCreator<AppState>>[1];

// A slice's native events: each name with what its payload does to the store. Start-up
// subscribes the tables of all slices.
export type EventTable = Array<[string, (payload: never) => void]>;
export type EventSource = (set: SetState, get: GetState) => EventTable;

// One counter per family of asynchronous requests: an answer whose number is no longer the
// latest of its family was overtaken and is dropped.
export type Family = "search" | "page" | "sketch" | "preview" | "settings" | "joystick" | "libraries";
const sequences: Record<Family, number> = {
  search: 0,
  page: 0,
  sketch: 0,
  preview: 0,
  settings: 0,
  joystick: 0,
  libraries: 0,
};
export const nextSeq = (family: Family): number => ++sequences[family];
export const isLatest = (family: Family, seq: number): boolean => sequences[family] === seq;
// The latest number of a family: a page load belongs to the search that was latest when it began.
export const latestSeq = (family: Family): number => sequences[family];

export const rowId = (row: Json): number | null => {
  const id = asRow(row).id;
  return typeof id === "number" ? id : null;
};
export const field = (row: Json, key: string): Json | undefined => asRow(row)[key];
export const isCancelled = (e: unknown) => e === "cancelled" || (e instanceof Error && e.message === "cancelled");

// The results by id, built once per results list: the table reports its rendered rows on every
// scroll step, and a search through 10,000 rows per id made deep scrolling stutter.
const rowsById = new WeakMap<Json[], Map<number, Json>>();
export const rowById = (rows: Json[], id: number): Json | undefined => {
  let index = rowsById.get(rows);
  if (!index) {
    index = new Map();
    for (const r of rows) {
      const rid = rowId(r);
      if (rid !== null && !index.has(rid)) index.set(rid, r);
    }
    rowsById.set(rows, index);
  }
  return index.get(id);
};

export const stopTimer = (timer: ReturnType<typeof setTimeout> | null) => {
  if (timer !== null) clearTimeout(timer);
  return null;
};
