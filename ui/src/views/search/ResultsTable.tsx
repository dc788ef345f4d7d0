// The results table: a header of movable, resizable, sortable columns over a virtual list of
// 24 px rows that loads the next page near its end and pre-warms the previews it shows.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../transport/api";
import { asRow, collectionTree, idOf, type Row } from "../../model/rows";
import { pageSignals, useStore } from "../../store";
import { waitsForFirstSounds } from "../../store/catalogue";
import { hasFileManager } from "../../store/start";
import type { Json } from "../../types";
import { useSoundCover } from "../library/covers";
import { Welcome } from "../library/Welcome";
import { openMenu, type MenuEntry } from "../shell/ContextMenu";
import { cellText, columnDef, mergeColumns, moveColumn, type ColumnLayout } from "./columns";
import { forgetTextWidths, textFits } from "./textFit";

export const ROW_HEIGHT = 24;
export const OVERSCAN = 12;
const HEADER_HEIGHT = 25;
const MOVE_START_PX = 4;
// The cover thumbnail and its gap before the name (theme.css: .thumb, .td.col-name).
const THUMB_ROOM = 24;
const DRAG_START_PX = 6;
// How thick an overlay scrollbar is drawn over the content: WebKitGTK's Adwaita bars, with GTK's
// overlay scrolling on (its default), are 21 px whatever scrollbar-width asks.
export const OVERLAY_BAR_PX = 21;

type Translate = (key: string, options?: Record<string, unknown>) => string;

// Memoised: the table renders again on every scroll step, the header only when its layout does.
const Header = memo(function Header({ layout, t, minWidth }: { layout: ColumnLayout[]; t: Translate; minWidth: number }) {
  const sort = useStore((s) => s.sort);
  const dir = useStore((s) => s.dir);
  const [live, setLive] = useState<ColumnLayout[] | null>(null);
  const shown = (live ?? layout).filter((c) => c.visible);
  const save = (next: ColumnLayout[]) => useStore.getState().setColumns(next.map((c) => ({ ...c })));
  const headerRow = useRef<HTMLDivElement>(null);
  const cut = useCutHeaders(headerRow);

  const resize = (e: React.PointerEvent, key: string) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const start = layout.find((c) => c.key === key)!.width;
    const min = columnDef(key).min;
    let current = layout;
    const move = (m: PointerEvent) => {
      const width = Math.max(min, Math.round(start + m.clientX - startX));
      current = layout.map((c) => (c.key === key ? { ...c, width } : c));
      setLive(current);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      setLive(null);
      if (current !== layout) save(current);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const press = (e: React.PointerEvent, key: string, sortKey: string | null) => {
    if (e.button !== 0) return;
    const startX = e.clientX;
    let moved = false;
    const move = (m: PointerEvent) => {
      if (Math.abs(m.clientX - startX) >= MOVE_START_PX) moved = true;
    };
    const up = (u: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      if (!moved) {
        if (sortKey) useStore.getState().clickSort(sortKey);
        return;
      }
      // Before the header whose middle the pointer is left of, or to the end.
      const cells = [...(headerRow.current?.querySelectorAll<HTMLElement>("[data-col]") ?? [])];
      const target = cells.find((c) => {
        const r = c.getBoundingClientRect();
        return u.clientX < r.left + r.width / 2;
      });
      const before = target?.dataset.col ?? null;
      if (before !== key) save(moveColumn(layout, key, before));
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const menu = (e: React.MouseEvent) => {
    e.preventDefault();
    const items: MenuEntry[] = layout.map((c) => ({
      label: t(columnDef(c.key).label),
      checked: c.visible,
      disabled: c.key === "name",
      run: () => {
        const now = mergeColumns(useStore.getState().settings.columns);
        save(now.map((x) => (x.key === c.key ? { ...x, visible: !x.visible } : x)));
      },
    }));
    items.push(null, { label: t("table.resetColumns"), run: () => useStore.getState().setColumns([]) });
    openMenu(items, e.clientX, e.clientY);
  };

  return (
    <div ref={headerRow} className="table-header" role="row" style={{ minWidth, height: HEADER_HEIGHT }} onContextMenu={menu}>
      {shown.map((c, i) => {
        const def = columnDef(c.key);
        const last = i === shown.length - 1;
        const active = def.sort !== null && def.sort === sort;
        const label = c.key === "star" ? "★" : t(def.label);
        const sortTip = def.sort ? t("table.sortTip") : null;
        const tip = cut.has(c.key) ? (sortTip ? `${label}\n${sortTip}` : label) : (sortTip ?? undefined);
        return (
          <div
            key={c.key}
            data-col={c.key}
            role="columnheader"
            aria-sort={active ? (dir === "asc" ? "ascending" : "descending") : undefined}
            className={`th col-${c.key}${def.sort ? " sortable" : ""}${last ? " last" : ""}`}
            style={last ? { flex: "1 0 auto", minWidth: def.min } : { width: c.width, flex: "none" }}
            data-tip={tip}
            onPointerDown={(e) => press(e, c.key, def.sort)}
          >
            <span className="th-label">{label}</span>
            {active && <span className="th-sort">{dir === "asc" ? "▲" : "▼"}</span>}
            {!last && (
              <span className="th-resize" data-tip={t("table.resize")} onPointerDown={(e) => resize(e, c.key)} />
            )}
          </div>
        );
      })}
    </div>
  );
});

// The columns whose header text is cut off, so that their tip can carry the whole text. Any
// render may bring other widths, texts or sort marks; between renders the last column follows
// the header's width, and loaded fonts change every text's width.
function useCutHeaders(row: React.RefObject<HTMLDivElement | null>): ReadonlySet<string> {
  const [cut, setCut] = useState<ReadonlySet<string>>(() => new Set());
  const measure = useCallback(() => {
    const cells = [...(row.current?.querySelectorAll<HTMLElement>("[data-col]") ?? [])];
    // The label is what gets cut, inside its cell, so that the sort mark after it stays.
    const over = (e: Element | null) => e !== null && e.scrollWidth > e.clientWidth;
    const next = new Set(cells.filter((c) => over(c) || over(c.querySelector(".th-label"))).map((c) => c.dataset.col ?? ""));
    setCut((now) => (now.size === next.size && [...next].every((k) => now.has(k)) ? now : next));
  }, [row]);
  useLayoutEffect(measure);
  useEffect(() => {
    const el = row.current;
    const fonts = typeof document === "undefined" ? undefined : document.fonts;
    fonts?.addEventListener("loadingdone", measure);
    const observer = el && typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    if (el) observer?.observe(el);
    return () => {
      fonts?.removeEventListener("loadingdone", measure);
      observer?.disconnect();
    };
  }, [row, measure]);
  return cut;
}

// The room below the last row for a horizontal scrollbar drawn over the rows. A classic bar takes
// its room out of the client area by itself; an overlay one takes none and would cover the last
// row, so while the columns overflow sideways the list ends that much lower and keyboard moves
// stop above the bar.
function useBarRoom(scroller: React.RefObject<HTMLDivElement | null>, minWidth: number, hasRows: boolean): number {
  const [room, setRoom] = useState(0);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => {
      const cs = getComputedStyle(el);
      const borders = (parseFloat(cs.borderTopWidth) || 0) + (parseFloat(cs.borderBottomWidth) || 0);
      const overlay = el.offsetHeight - el.clientHeight - borders <= 0;
      setRoom(overlay && el.scrollWidth > el.clientWidth ? OVERLAY_BAR_PX : 0);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [scroller, minWidth, hasRows]);
  return room;
}

// Per column, the font of its cells and the room their content has, read from a rendered row.
type CellFits = Record<string, { font: string; room: number }>;

interface RowProps {
  row: Row;
  index: number;
  top: number;
  shown: ColumnLayout[];
  fits: CellFits | null;
  selected: boolean;
  heard: boolean;
  coverUrl: string | null;
  t: Translate;
}

// One result row. Widths come from the table's column rule and the pointer handlers sit on the
// rows' container, so a row is plain markup that renders once and is kept while it stays in range.
// A cell whose text fits is marked "fit" and drawn without a clip.
const ResultRow = memo(function ResultRow({ row, index, top, shown, fits, selected, heard, coverUrl, t }: RowProps) {
  const id = idOf(row);
  const broken = typeof row.error === "string" && row.error !== "";
  const tip = broken ? `${String(row.relPath ?? "")}\n${String(row.error)}` : String(row.relPath ?? "");
  const outside = id < 0;
  const lastKey = shown[shown.length - 1]?.key;
  const fit = (key: string, text: string, taken = 0) => {
    const f = fits?.[key];
    return f !== undefined && textFits(text, f.font, f.room - taken) ? " fit" : "";
  };
  return (
    <div
      role="row"
      aria-selected={selected}
      data-id={id}
      data-index={index}
      className={`tr${selected ? " selected" : ""}${heard ? " heard" : ""}${broken ? " broken" : ""}`}
      style={{ top }}
      data-tip={tip}
    >
      {shown.map((c) => {
        const cls = `td col-${c.key}${c.key === lastKey ? " last" : ""}`;
        if (c.key === "star") {
          const on = row.starred === true;
          return (
            <div key={c.key} role="cell" className={`${cls} fit`}>
              <button
                type="button"
                className={`star${on ? " on" : ""}`}
                aria-pressed={on}
                aria-label={t(on ? "library.unstar" : "library.star")}
                disabled={outside}
              >
                {on ? "★" : "☆"}
              </button>
            </div>
          );
        }
        if (c.key === "name") {
          const name = cellText("name", row, t);
          const clipped = row.clipped === true;
          return (
            <div key={c.key} role="cell" className={`${cls}${clipped ? "" : fit("name", name, coverUrl ? THUMB_ROOM : 0)}`}>
              {coverUrl && <img className="thumb" src={coverUrl} alt="" draggable={false} />}
              <span className="name-text">{name}</span>
              {clipped && (
                <span className="clip-badge" data-tip={t("clip.tip")}>
                  0 dB
                </span>
              )}
            </div>
          );
        }
        const text = cellText(c.key, row, t);
        return (
          <div key={c.key} role="cell" className={`${cls}${fit(c.key, text)}`}>
            {text}
          </div>
        );
      })}
    </div>
  );
});

// Row texts take no values: each key is looked up once per language, not once per new row.
function useKeptTexts(t: Translate): Translate {
  return useMemo(() => {
    const kept = new Map<string, string>();
    return (key: string) => {
      let text = kept.get(key);
      if (text === undefined) {
        text = t(key);
        kept.set(key, text);
      }
      return text;
    };
  }, [t]);
}

// Reads, from the first rendered row, each column's font and the room inside its cells; again
// when the columns, the name font, the table's width or the loaded fonts change.
function useCellFits(scroller: React.RefObject<HTMLDivElement | null>, shown: ColumnLayout[], nameFont: unknown, hasRows: boolean) {
  const [fits, setFits] = useState<CellFits | null>(null);
  const [width, setWidth] = useState(0);
  const [fontEpoch, setFontEpoch] = useState(0);
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => setWidth(Math.round(entries[0]?.contentRect.width ?? 0)));
    observer.observe(el);
    return () => observer.disconnect();
  }, [scroller, hasRows]);
  useEffect(() => {
    const fonts = typeof document === "undefined" ? undefined : document.fonts;
    if (!fonts) return;
    const bump = () => {
      forgetTextWidths();
      setFontEpoch((e) => e + 1);
    };
    fonts.addEventListener("loadingdone", bump);
    return () => fonts.removeEventListener("loadingdone", bump);
  }, []);
  useLayoutEffect(() => {
    const first = scroller.current?.querySelector(".tr");
    if (!first || typeof OffscreenCanvas === "undefined") return;
    const next: CellFits = {};
    for (const c of shown) {
      const cell = first.querySelector<HTMLElement>(`.td.col-${c.key}`);
      if (!cell) continue;
      const cs = getComputedStyle(cell);
      const room = cell.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      next[c.key] = { font: `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`, room };
    }
    setFits(next);
  }, [scroller, shown, nameFont, hasRows, width, fontEpoch]);
  return fits;
}

// The widths of the shown columns as one rule for all cells; the last column takes the rest.
function columnRule(shown: ColumnLayout[]): string {
  return shown
    .map((c, i) =>
      i === shown.length - 1
        ? `.table-rows .td.col-${c.key}{flex:1 0 auto;width:0;min-width:${columnDef(c.key).min}px}`
        : `.table-rows .td.col-${c.key}{flex:none;width:${c.width}px}`,
    )
    .join("\n");
}

function rowMenu(row: Row, t: Translate, holding: number[]): MenuEntry[] {
  const id = idOf(row);
  const outside = id < 0;
  const s = useStore.getState();
  const tree = collectionTree(s.collections);
  const starred = row.starred === true;
  const to: MenuEntry[] = [
    ...tree.map((c) => ({
      label: c.name,
      swatch: c.color,
      depth: c.depth,
      disabled: holding.includes(c.id),
      run: () => void addToCollection(c.id, id),
    })),
    null,
    { label: t("library.newCollection"), run: () => pageSignals.dispatchEvent(new CustomEvent("new-collection", { detail: id })) },
  ];
  const from = tree.filter((c) => holding.includes(c.id));
  return [
    { label: t("library.toCollection"), disabled: outside, submenu: to },
    {
      label: t("library.fromCollection"),
      disabled: from.length === 0,
      submenu: from.map((c) => ({ label: c.name, swatch: c.color, run: () => void removeFromCollection(c.id, id) })),
    },
    null,
    { label: t(starred ? "library.unstar" : "library.star"), disabled: outside, run: () => void s.toggleStar(id) },
    null,
    ...(hasFileManager(s) ? [{ label: t("library.revealFile"), disabled: s.mock, run: () => void s.revealFile(id) }] : []),
    { label: t("library.copyPath"), run: () => void s.copyFilePath(id) },
  ];
}

// Membership changes go through the store, which reloads the collections and tells the result.
const addToCollection = (collectionId: number, fileId: number) => useStore.getState().addToCollection(collectionId, [fileId]);
const removeFromCollection = (collectionId: number, fileId: number) =>
  useStore.getState().removeFromCollection(collectionId, [fileId]);

const collectionIds = (answer: Json): number[] =>
  Array.isArray(answer) ? answer.filter((v): v is number => typeof v === "number") : [];

// Dragging a row onto any element marked with `data-drop-collection`.
function startRowDrag(e: React.PointerEvent, row: Row, onClick: () => void) {
  const startX = e.clientX;
  const startY = e.clientY;
  const id = idOf(row);
  let ghost: HTMLDivElement | null = null;
  let over: HTMLElement | null = null;
  const targetAt = (x: number, y: number) =>
    (document.elementFromPoint(x, y)?.closest("[data-drop-collection]") as HTMLElement | null) ?? null;
  const move = (m: PointerEvent) => {
    if (!ghost) {
      if (id < 0 || Math.hypot(m.clientX - startX, m.clientY - startY) < DRAG_START_PX) return;
      ghost = document.createElement("div");
      ghost.className = "drag-ghost";
      ghost.textContent = String(row.name ?? "");
      document.body.appendChild(ghost);
    }
    ghost.style.left = `${m.clientX + 12}px`;
    ghost.style.top = `${m.clientY + 8}px`;
    const next = targetAt(m.clientX, m.clientY);
    if (next !== over) {
      over?.classList.remove("drop-over");
      next?.classList.add("drop-over");
      over = next;
    }
  };
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    if (!ghost) {
      onClick();
      return;
    }
    ghost.remove();
    over?.classList.remove("drop-over");
    const target = Number(over?.dataset.dropCollection);
    if (over && Number.isFinite(target)) void addToCollection(target, id);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
}

export function ResultsTable() {
  const { t } = useTranslation();
  const rows = useStore((s) => s.rows);
  const libraries = useStore((s) => s.libraries);
  const firstSounds = useStore(waitsForFirstSounds);
  const loadingMore = useStore((s) => s.loadingMore);
  const selectedId = useStore((s) => s.selectedId);
  const heardSet = useStore((s) => s.heard);
  const storedColumns = useStore((s) => s.settings.columns);
  const nameFont = useStore((s) => s.settings.nameFont);
  const layout = useMemo(() => mergeColumns(storedColumns), [storedColumns]);
  const shown = useMemo(() => layout.filter((c) => c.visible), [layout]);
  // Narrow windows scroll sideways rather than squeezing the last column below its minimum.
  const minWidth = shown.reduce((sum, c, i) => sum + (i === shown.length - 1 ? columnDef(c.key).min : c.width), 0);
  const coverOf = useSoundCover();
  const scroller = useRef<HTMLDivElement>(null);
  const fits = useCellFits(scroller, shown, nameFont, rows.length > 0);
  const rowTexts = useKeptTexts(t);
  const barRoom = useBarRoom(scroller, minWidth, rows.length > 0);

  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    initialRect: { width: 1000, height: 600 },
    // The header sits inside the scroller, above the rows.
    scrollMargin: HEADER_HEIGHT,
    paddingEnd: barRoom,
    scrollPaddingEnd: barRoom,
  });
  const items = virtual.getVirtualItems();

  // Pre-warm what is rendered: the rendered rows are one run of indices. A layout effect, so a
  // scroll step leaves no passive effect to schedule.
  const firstIndex = items[0]?.index ?? 0;
  const lastIndex = items[items.length - 1]?.index ?? -1;
  useLayoutEffect(() => {
    const ids: number[] = [];
    for (let i = firstIndex; i <= lastIndex && i < rows.length; ++i) {
      const id = idOf(rows[i]);
      if (Number.isFinite(id)) ids.push(id);
    }
    useStore.getState().setVisibleRows(ids);
  }, [firstIndex, lastIndex, rows]);

  // Near the end (less than one visible height left) the next page loads.
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < el.clientHeight) void useStore.getState().loadMore();
  };

  const indexOfSelected = useCallback(() => {
    const s = useStore.getState();
    return s.selectedId === null ? -1 : s.rows.findIndex((r) => idOf(r) === s.selectedId);
  }, []);
  useEffect(() => {
    const index = indexOfSelected();
    if (index >= 0) virtual.scrollToIndex(index, { align: "auto" });
  }, [selectedId, indexOfSelected, virtual]);
  useEffect(() => {
    const reveal = () => {
      const index = indexOfSelected();
      if (index >= 0) virtual.scrollToIndex(index, { align: "center" });
    };
    pageSignals.addEventListener("reveal", reveal);
    return () => pageSignals.removeEventListener("reveal", reveal);
  }, [indexOfSelected, virtual]);

  // One set of pointer handlers for all rows: the row under the pointer is found by its index.
  const rowAt = (target: EventTarget): Row | null => {
    const el = target instanceof Element ? target.closest<HTMLElement>(".tr[data-index]") : null;
    const index = Number(el?.dataset.index);
    const list = useStore.getState().rows;
    return el && Number.isInteger(index) && index >= 0 && index < list.length ? asRow(list[index]) : null;
  };
  const onPress = (e: React.PointerEvent) => {
    if (e.button !== 0 || (e.target instanceof Element && e.target.closest(".star"))) return;
    const row = rowAt(e.target);
    if (row) startRowDrag(e, row, () => useStore.getState().select(idOf(row), { audition: true }));
  };
  const onClick = (e: React.MouseEvent) => {
    const star = e.target instanceof Element ? e.target.closest<HTMLButtonElement>(".star") : null;
    const row = star && !star.disabled ? rowAt(star) : null;
    if (!row) return;
    e.stopPropagation();
    void useStore.getState().toggleStar(idOf(row));
  };
  // The row menu waits for the sound's collections; a press or a key meanwhile means the user
  // moved on, and a late answer must not open a menu over whatever they do now.
  const menuAsk = useRef(0);
  useEffect(() => {
    const movedOn = () => {
      menuAsk.current += 1;
    };
    window.addEventListener("pointerdown", movedOn, true);
    window.addEventListener("keydown", movedOn, true);
    return () => {
      window.removeEventListener("pointerdown", movedOn, true);
      window.removeEventListener("keydown", movedOn, true);
    };
  }, []);
  const onMenu = (e: React.MouseEvent) => {
    const row = rowAt(e.target);
    if (!row) return;
    e.preventDefault();
    const x = e.clientX;
    const y = e.clientY;
    const id = idOf(row);
    if (id < 0) return openMenu(rowMenu(row, t, []), x, y);
    const asked = ++menuAsk.current;
    const open = (ids: number[]) => {
      if (menuAsk.current === asked) openMenu(rowMenu(row, t, ids), x, y);
    };
    api
      .collectionsOfFile(id)
      .then((answer) => open(collectionIds(answer)))
      .catch(() => open([]));
  };
  const rule = useMemo(() => columnRule(shown), [shown]);

  if (libraries.length === 0 && rows.length === 0) return <Welcome />;

  return (
    <div className={`results${nameFont === "sans" ? " names-sans" : ""}`} role="table" aria-rowcount={rows.length}>
      <div ref={scroller} className="table-body" onScroll={onScroll}>
        <Header layout={layout} t={t} minWidth={minWidth} />
        {rows.length === 0 ? (
          <div className="table-empty">{t(firstSounds ? "table.scanning" : "table.empty")}</div>
        ) : (
          <div
            className="table-rows"
            style={{ height: virtual.getTotalSize(), minWidth }}
            onPointerDown={onPress}
            onClick={onClick}
            onContextMenu={onMenu}
          >
            <style>{rule}</style>
            {items.map((item) => {
              const row = asRow(rows[item.index]);
              const id = idOf(row);
              return (
                <ResultRow
                  key={id}
                  row={row}
                  index={item.index}
                  top={item.start - HEADER_HEIGHT}
                  shown={shown}
                  fits={fits}
                  selected={id === selectedId}
                  heard={heardSet.has(id)}
                  coverUrl={coverOf(row)}
                  t={rowTexts}
                />
              );
            })}
          </div>
        )}
        {loadingMore && <div className="table-loading">{t("table.loadingMore")}</div>}
      </div>
    </div>
  );
}
