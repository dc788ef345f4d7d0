// The saved searches section: the chosen ones as chips, then every saved search as a row that
// adds or removes it from the filter; renaming and deleting from its menu.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { asRow, type Row } from "../../model/rows";
import { useStore } from "../../store";
import { openMenu } from "../shell/ContextMenu";
import { NameDialog } from "./dialogs";
import { Section } from "./Section";

const text = (v: unknown) => (typeof v === "string" ? v : "");

// The name with its first character emphasised, in capitals when it is a letter.
function ChipName({ name }: { name: string }) {
  const [first = "", ...rest] = Array.from(name);
  const letter = /\p{L}/u.test(first);
  return (
    <span className="chip-name">
      <strong className="chip-initial">{letter ? first.toUpperCase() : first}</strong>
      {rest.join("")}
    </span>
  );
}

export function SavedSection() {
  const { t } = useTranslation();
  const saved = useStore((s) => s.savedSearches);
  const chosen = useStore(useShallow((s) => s.filter.savedSearches));
  const [renaming, rename] = useState<Row | null>(null);
  const list = saved.map(asRow).filter((r) => typeof r.id === "number");
  const picked = chosen.map((id) => list.find((r) => r.id === id)).filter((r): r is Row => r !== undefined);

  const menu = (e: React.MouseEvent, row: Row) => {
    e.preventDefault();
    const id = row.id as number;
    openMenu(
      [
        { label: t("saved.rename"), run: () => rename(row) },
        { label: t("saved.delete"), danger: true, run: () => void useStore.getState().deleteSavedSearch(id) },
      ],
      e.clientX,
      e.clientY,
    );
  };

  return (
    <Section side="left" id="saved" title={t("side.savedSearches")} topic="savedSearch">
      {picked.length > 0 && (
        <div className="saved-chips" role="group" aria-label={t("saved.chosen")}>
          {picked.map((r) => (
            <span key={r.id as number} className="saved-chip">
              <ChipName name={text(r.name)} />
              <button
                type="button"
                className="chip-remove"
                aria-label={t("saved.unpick")}
                data-tip={t("saved.unpick")}
                onClick={() => useStore.getState().toggleSavedSearch(r.id as number)}
              >
                ×
              </button>
            </span>
          ))}
          {picked.length >= 2 && (
            <button type="button" className="side-button unpick-all" onClick={() => useStore.getState().clearSavedSearches()}>
              {t("saved.unpickAll")}
            </button>
          )}
        </div>
      )}
      {list.length === 0 ? (
        <div className="side-empty">{t("side.noSavedSearches")}</div>
      ) : (
        <div className="saved-list" role="list">
          {list.map((r) => {
            const id = r.id as number;
            const on = chosen.includes(id);
            const query = text(asRow(r.filter ?? null).query);
            const tip = [text(r.name), text(r.category), text(r.note), query].filter((l) => l !== "").join("\n");
            return (
              <div
                key={id}
                role="listitem"
                aria-current={on || undefined}
                className={`tree-row saved-row${on ? " on" : ""}`}
                data-tip={tip}
                onClick={() => useStore.getState().toggleSavedSearch(id)}
                onContextMenu={(e) => menu(e, r)}
              >
                <span className="saved-icon" aria-hidden="true">
                  ⌕
                </span>
                <span className="tree-name">{text(r.name)}</span>
              </div>
            );
          })}
        </div>
      )}
      {renaming && (
        <NameDialog
          title={text(renaming.name)}
          label={t("saved.name")}
          initial={text(renaming.name)}
          onSave={(name) => void useStore.getState().renameSavedSearch(renaming.id as number, name)}
          onClose={() => rename(null)}
        />
      )}
    </Section>
  );
}
