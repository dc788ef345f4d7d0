// The collections section: the collections as a tree, each a filter and a drop target for dragged
// result rows; the collection dialog and the question before one is deleted.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { asRow, collectionTree, type Row } from "../../model/rows";
import { COLLECTION_COLORS, pageSignals, useStore, type CollectionData } from "../../store";
import { openMenu } from "../shell/ContextMenu";
import { Modal } from "../shell/Modal";
import { ConfirmDialog } from "./dialogs";
import { Section, toggleNode, useOpenNodes } from "./Section";

type Editing = { mode: "create"; parentId: number | null; fileIds: number[] } | { mode: "edit"; collection: Row };

// The collection dialog of the page: opened from the sidebar and from the results' row menu,
// which works with the left panel hidden too.
const useEditing = create<{ editing: Editing | null }>(() => ({ editing: null }));
const edit = (editing: Editing | null) => useEditing.setState({ editing });

const text = (v: unknown) => (typeof v === "string" ? v : "");
// A blank text is no text.
const orNull = (v: string) => (v.trim() === "" ? null : v);

// The collection's icon in its colour (the plain text colour without one).
export function CollectionIcon({ color }: { color: string | null }) {
  return <span className="collection-icon" aria-hidden="true" style={color ? { background: color } : undefined} />;
}

export function CollectionDialog({ editing, onClose }: { editing: Editing; onClose: () => void }) {
  const { t } = useTranslation();
  const start = editing.mode === "edit" ? editing.collection : {};
  const [name, setName] = useState(text(start.name));
  const [note, setNote] = useState(text(start.note));
  const [category, setCategory] = useState(text(start.category));
  const [color, setColor] = useState<string | null>(typeof start.color === "string" ? start.color : null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const blank = name.trim() === "";
  const save = async () => {
    if (blank) return;
    const data: CollectionData = { name: name.trim(), note: orNull(note), category: orNull(category), color };
    const s = useStore.getState();
    const done =
      editing.mode === "create"
        ? await s.createCollection(data, editing.parentId, editing.fileIds)
        : await s.updateCollection(editing.collection.id as number, data);
    if (done) onClose();
  };
  const enter = (e: React.KeyboardEvent) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    void save();
  };
  const title = t(editing.mode === "create" ? "collection.createTitle" : "collection.editTitle");
  return (
    <Modal onClose={onClose} label={title} className="collection-dialog">
      <h2 className="modal-title">{title}</h2>
      {editing.mode === "create" && editing.fileIds.length > 0 && <p className="modal-hint">{t("collection.withSound")}</p>}
      <label className="field">
        <span className="field-label">{t("collection.name")}</span>
        <input ref={field} type="text" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={enter} />
      </label>
      <label className="field">
        <span className="field-label">{t("collection.note")}</span>
        <textarea rows={2} value={note} onChange={(e) => setNote(e.target.value)} />
      </label>
      <label className="field">
        <span className="field-label">{t("collection.category")}</span>
        <input type="text" value={category} onChange={(e) => setCategory(e.target.value)} onKeyDown={enter} />
        <span className="field-hint">{t("collection.categoryHint")}</span>
      </label>
      <div className="field" role="radiogroup" aria-label={t("collection.color")}>
        <span className="field-label">{t("collection.color")}</span>
        <div className="color-choice">
          {[null, ...COLLECTION_COLORS].map((c) => (
            <button
              key={c ?? "none"}
              type="button"
              role="radio"
              aria-checked={color === c}
              aria-label={c ?? t("collection.noColor")}
              data-tip={c === null ? t("collection.noColor") : undefined}
              className={`color-swatch${c === null ? " none" : ""}${color === c ? " on" : ""}`}
              style={c ? { background: c } : undefined}
              onClick={() => setColor(c)}
            />
          ))}
        </div>
      </div>
      <div className="modal-buttons">
        <button type="button" onClick={onClose}>
          {t("library.cancel")}
        </button>
        <button type="button" className="primary" disabled={blank} onClick={() => void save()}>
          {t(editing.mode === "create" ? "collection.create" : "library.save")}
        </button>
      </div>
    </Modal>
  );
}

interface Shown {
  row: Row;
  depth: number;
  parent: boolean;
  open: boolean;
}

// The rows of the tree in display order, those under a closed node left out.
function useShownRows(): Shown[] {
  const collections = useStore((s) => s.collections);
  const opened = useOpenNodes();
  return useMemo(() => {
    const rows = new Map(collections.map(asRow).map((r) => [r.id, r]));
    const tree = collectionTree(collections);
    const out: Shown[] = [];
    // The depth of the closed node the walk is under, if any.
    let closedAt: number | null = null;
    tree.forEach((node, i) => {
      if (closedAt !== null && node.depth > closedAt) return;
      const parent = i + 1 < tree.length && tree[i + 1].depth > node.depth;
      const open = parent && opened.has(`collection:${node.id}`);
      closedAt = parent && !open ? node.depth : null;
      out.push({ row: rows.get(node.id) ?? { id: node.id, name: node.name }, depth: node.depth, parent, open });
    });
    return out;
  }, [collections, opened]);
}

function CollectionRow({ shown, on, onMenu }: { shown: Shown; on: boolean; onMenu: (e: React.MouseEvent, row: Row) => void }) {
  const { row, depth, parent, open } = shown;
  const id = row.id as number;
  const tip = [text(row.name), text(row.category), text(row.note)].filter((l) => l !== "").join("\n");
  return (
    <div
      role="treeitem"
      aria-selected={on}
      aria-expanded={parent ? open : undefined}
      className={`tree-row collection-row${on ? " on" : ""}`}
      style={{ paddingLeft: 4 + depth * 12 }}
      data-drop-collection={id}
      data-tip={tip}
      onClick={() => useStore.getState().setCollection(id)}
      onContextMenu={(e) => onMenu(e, row)}
    >
      <span
        className={`chevron${parent ? "" : " none"}`}
        aria-hidden="true"
        onClick={(e) => {
          if (!parent) return;
          e.stopPropagation();
          toggleNode(`collection:${id}`);
        }}
      >
        {parent ? (open ? "▾" : "▸") : ""}
      </span>
      <CollectionIcon color={typeof row.color === "string" ? row.color : null} />
      <span className="tree-name">{text(row.name)}</span>
      <span className="tree-count">{typeof row.itemCount === "number" ? row.itemCount : 0}</span>
    </div>
  );
}

// The sounds a "new collection" signal carries: one id or a list of them.
const soundsOf = (detail: unknown): number[] =>
  (Array.isArray(detail) ? detail : [detail]).filter((v): v is number => typeof v === "number" && Number.isFinite(v));

// Where the collection dialog shows; the row menu's "new collection" opens it with that sound.
export function CollectionDialogHost() {
  const editing = useEditing((s) => s.editing);
  useEffect(() => {
    const open = (e: Event) => edit({ mode: "create", parentId: null, fileIds: soundsOf((e as CustomEvent).detail) });
    pageSignals.addEventListener("new-collection", open);
    return () => pageSignals.removeEventListener("new-collection", open);
  }, []);
  // Each opening starts the dialog afresh.
  return editing ? <CollectionDialog key={JSON.stringify(editing)} editing={editing} onClose={() => edit(null)} /> : null;
}

export function CollectionsSection() {
  const { t } = useTranslation();
  const rows = useShownRows();
  const chosen = useStore(useShallow((s) => s.filter.collections));
  const [deleting, askDelete] = useState<Row | null>(null);

  const menu = (e: React.MouseEvent, row: Row) => {
    e.preventDefault();
    openMenu(
      [
        { label: t("collection.edit"), run: () => edit({ mode: "edit", collection: row }) },
        { label: t("collection.newInside"), run: () => edit({ mode: "create", parentId: row.id as number, fileIds: [] }) },
        null,
        { label: t("collection.delete"), danger: true, run: () => askDelete(row) },
      ],
      e.clientX,
      e.clientY,
    );
  };

  const extra = (
    <button
      type="button"
      className="side-button new-collection"
      aria-label={t("collection.createTitle")}
      data-tip={t("collection.createTitle")}
      onClick={() => edit({ mode: "create", parentId: null, fileIds: [] })}
    >
      +
    </button>
  );

  return (
    <Section side="left" id="collections" title={t("side.collections")} extra={extra} topic="collections">
      {rows.length === 0 ? (
        <div className="side-empty">{t("side.noCollections")}</div>
      ) : (
        <div role="tree" className="tree" aria-label={t("side.collections")}>
          {rows.map((r) => (
            <CollectionRow key={r.row.id as number} shown={r} on={chosen.includes(r.row.id as number)} onMenu={menu} />
          ))}
        </div>
      )}
      {deleting && (
        <ConfirmDialog
          title={t("collection.deleteTitle")}
          confirm={t("saved.delete")}
          onConfirm={() => void useStore.getState().deleteCollection(deleting.id as number)}
          onClose={() => askDelete(null)}
        >
          <p>{t("collection.deleteQuestion", { name: text(deleting.name) })}</p>
          <p className="modal-hint">{t("collection.deleteSafe")}</p>
        </ConfirmDialog>
      )}
    </Section>
  );
}
