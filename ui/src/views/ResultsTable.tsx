// The results table: a header of movable, resizable, sortable columns over a virtual list of
// 24 px rows that loads the next page near its end and pre-warms the previews it shows.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api";
import { pageSignals, useStore } from "../store";
import type { Json } from "../types";
import { cellText, columnDef, mergeColumns, moveColumn, type ColumnLayout } from "./columns";
import { openMenu, type MenuEntry } from "./ContextMenu";
import { asRow, collectionTree, idOf, type Row } from "./rows";
import { Welcome } from "./Welcome";

export const ROW_HEIGHT = 24;
export const OVERSCAN = 12;
const HEADER_HEIGHT = 25;
const MOVE_START_PX = 4;
const DRAG_START_PX = 6;

type Translate = (key: string, options?: Record<string, unknown>) => string;

function Header({ layout, t, minWidth }: { layout: ColumnLayout[]; t: Translate; minWidth: number }) {
  const sort = useStore((s) => s.sort);
  const dir = useStore((s) => s.dir);
  const [live, setLive] = useState<ColumnLayout[] | null>(null);
  const shown = (live ?? layout).filter((c) => c.visible);
  const save = (next: ColumnLayout[]) => useStore.getState().setColumns(next.map((c) => ({ ...c })));
  const headerRow = useRef<HTMLDivElement>(null);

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
        return (
          <div
            key={c.key}
            data-col={c.key}
            role="columnheader"
            aria-sort={active ? (dir === "asc" ? "ascending" : "descending") : undefined}
            className={`th col-${c.key}${def.sort ? " sortable" : ""}${last ? " last" : ""}`}
            style={last ? { flex: "1 0 auto", minWidth: def.min } : { width: c.width, flex: "none" }}
            data-tip={def.sort ? t("table.sortTip") : undefined}
            onPointerDown={(e) => press(e, c.key, def.sort)}
          >
            <span className="th-label">{c.key === "star" ? "★" : t(def.label)}</span>
            {active && <span className="th-sort">{dir === "asc" ? "▲" : "▼"}</span>}
            {!last && (
              <span className="th-resize" data-tip={t("table.resize")} onPointerDown={(e) => resize(e, c.key)} />
            )}
          </div>
        );
      })}
    </div>
  );
}

interface RowProps {
  row: Row;
  index: number;
  top: number;
  shown: ColumnLayout[];
  selected: boolean;
  heard: boolean;
  coverUrl: string | null;
  t: Translate;
  onPress: (e: React.PointerEvent, row: Row) => void;
  onMenu: (e: React.MouseEvent, row: Row) => void;
}

const ResultRow = memo(function ResultRow({ row, index, top, shown, selected, heard, coverUrl, t, onPress, onMenu }: RowProps) {
  const id = idOf(row);
  const broken = typeof row.error === "string" && row.error !== "";
  const tip = broken ? `${String(row.relPath ?? "")}\n${String(row.error)}` : String(row.relPath ?? "");
  const outside = id < 0;
  return (
    <div
      role="row"
      aria-selected={selected}
      data-id={id}
      data-index={index}
      className={`tr${selected ? " selected" : ""}${heard ? " heard" : ""}${broken ? " broken" : ""}`}
      style={{ transform: `translateY(${top}px)` }}
      data-tip={tip}
      onPointerDown={(e) => onPress(e, row)}
      onContextMenu={(e) => onMenu(e, row)}
    >
      {shown.map((c, i) => {
        const last = i === shown.length - 1;
        const style = last ? { flex: "1 0 auto", minWidth: columnDef(c.key).min, width: 0 } : { width: c.width, flex: "none" as const };
        if (c.key === "star") {
          const on = row.starred === true;
          return (
            <div key={c.key} role="cell" className="td col-star" style={style}>
              <button
                type="button"
                className={`star${on ? " on" : ""}`}
                aria-pressed={on}
                aria-label={t(on ? "library.unstar" : "library.star")}
                disabled={outside}
                onPointerDown={(e) => e.stopPropagation()}
                onClick={(e) => {
                  e.stopPropagation();
                  void useStore.getState().toggleStar(id);
                }}
              >
                {on ? "★" : "☆"}
              </button>
            </div>
          );
        }
        if (c.key === "name") {
          return (
            <div key={c.key} role="cell" className="td col-name" style={style}>
              {coverUrl && <img className="thumb" src={coverUrl} alt="" draggable={false} />}
              <span className="name-text">{cellText("name", row, t)}</span>
              {row.clipped === true && (
                <span className="clip-badge" data-tip={t("clip.tip")}>
                  0 dB
                </span>
              )}
            </div>
          );
        }
        return (
          <div key={c.key} role="cell" className={`td col-${c.key}`} style={style}>
            {cellText(c.key, row, t)}
          </div>
        );
      })}
    </div>
  );
});

// The row's cover: the library's chosen cover, else its pack cover when loaded, else the library's.
function useCovers() {
  const libraries = useStore((s) => s.libraries);
  const coverUrls = useStore((s) => s.coverUrls);
  const packCoverUrls = useStore((s) => s.packCoverUrls);
  return useCallback(
    (row: Row): string | null => {
      const lib = libraries.map(asRow).find((l) => l.id === row.libraryId);
      const cover = asRow(lib?.cover ?? null);
      const libUrl = typeof row.libraryId === "number" ? (coverUrls[row.libraryId] ?? null) : null;
      if (typeof cover.userPath === "string" && libUrl) return libUrl;
      const pack = typeof row.coverId === "number" ? packCoverUrls[row.coverId] : undefined;
      return pack ?? libUrl;
    },
    [libraries, coverUrls, packCoverUrls],
  );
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
    { label: t("library.revealFile"), disabled: s.mock, run: () => void s.revealFile(id) },
    { label: t("library.copyPath"), run: () => void s.copyFilePath(id) },
  ];
}

async function addToCollection(collectionId: number, fileId: number) {
  const s = useStore.getState();
  try {
    await api.addToCollection(collectionId, [fileId]);
    s.reloadLibraries();
  } catch (e) {
    s.notify(String(e instanceof Error ? e.message : e), "error");
  }
}

async function removeFromCollection(collectionId: number, fileId: number) {
  const s = useStore.getState();
  try {
    await api.removeFromCollection(collectionId, [fileId]);
    s.reloadLibraries();
  } catch (e) {
    s.notify(String(e instanceof Error ? e.message : e), "error");
  }
}

const collectionIds = (answer: Json): number[] => {
  const list = Array.isArray(answer) ? answer : asRow(answer).ids;
  return Array.isArray(list) ? list.filter((v): v is number => typeof v === "number") : [];
};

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
  const loadingMore = useStore((s) => s.loadingMore);
  const selectedId = useStore((s) => s.selectedId);
  const heardSet = useStore((s) => s.heard);
  const storedColumns = useStore((s) => s.settings.columns);
  const nameFont = useStore((s) => s.settings.nameFont);
  const layout = useMemo(() => mergeColumns(storedColumns), [storedColumns]);
  const shown = useMemo(() => layout.filter((c) => c.visible), [layout]);
  // Narrow windows scroll sideways rather than squeezing the last column below its minimum.
  const minWidth = shown.reduce((sum, c, i) => sum + (i === shown.length - 1 ? columnDef(c.key).min : c.width), 0);
  const coverOf = useCovers();
  const scroller = useRef<HTMLDivElement>(null);

  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    initialRect: { width: 1000, height: 600 },
    // The header sits inside the scroller, above the rows.
    scrollMargin: HEADER_HEIGHT,
  });
  const items = virtual.getVirtualItems();

  // Pre-warm what is rendered.
  const renderedKey = items.map((i) => i.index).join(",");
  useEffect(() => {
    const ids = items.map((i) => idOf(rows[i.index])).filter((id) => Number.isFinite(id));
    useStore.getState().setVisibleRows(ids);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [renderedKey, rows]);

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

  // Up and down move through the results, C centres the selected row; not while typing.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target?.isContentEditable) return;
      if (e.metaKey || e.ctrlKey || e.altKey) return;
      const s = useStore.getState();
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        s.moveSelection(e.key === "ArrowDown" ? 1 : -1);
      } else if (e.code === "KeyC" || e.key.toLowerCase() === "c" || e.key.toLowerCase() === "с") s.revealCurrent();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  const onPress = useCallback((e: React.PointerEvent, row: Row) => {
    if (e.button !== 0) return;
    startRowDrag(e, row, () => useStore.getState().select(idOf(row), { audition: true }));
  }, []);
  const onMenu = useCallback(
    (e: React.MouseEvent, row: Row) => {
      e.preventDefault();
      const x = e.clientX;
      const y = e.clientY;
      const id = idOf(row);
      if (id < 0) return openMenu(rowMenu(row, t, []), x, y);
      api
        .collectionsOfFile(id)
        .then((answer) => openMenu(rowMenu(row, t, collectionIds(answer)), x, y))
        .catch(() => openMenu(rowMenu(row, t, []), x, y));
    },
    [t],
  );

  if (libraries.length === 0 && rows.length === 0) return <Welcome />;

  return (
    <div className={`results${nameFont === "sans" ? " names-sans" : ""}`} role="table" aria-rowcount={rows.length}>
      <div ref={scroller} className="table-body" onScroll={onScroll}>
        <Header layout={layout} t={t} minWidth={minWidth} />
        {rows.length === 0 ? (
          <div className="table-empty">{t("table.empty")}</div>
        ) : (
          <div className="table-rows" style={{ height: virtual.getTotalSize(), minWidth }}>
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
                  selected={id === selectedId}
                  heard={heardSet.has(id)}
                  coverUrl={coverOf(row)}
                  t={t}
                  onPress={onPress}
                  onMenu={onMenu}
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
