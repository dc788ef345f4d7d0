// The right panel's tags tab: the catalogue's metadata tags as a filter, narrowed by a search.
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { asRow } from "../../model/rows";
import { useStore } from "../../store";

// Drawing thousands of tags at once makes the tab slow to open; the search narrows the rest.
export const TAGS_SHOWN = 400;

// The typed text as tag keys hold theirs: lower case, "ё" read as "е".
export const tagNeedle = (typed: string): string => typed.toLowerCase().replace(/ё/g, "е");

export function TagsTab() {
  const { t } = useTranslation();
  const tags = useStore((s) => s.tags);
  const chosen = useStore(useShallow((s) => s.filter.tags));
  const [typed, setTyped] = useState("");
  const shown = useMemo(() => {
    const needle = tagNeedle(typed.trim());
    const all = (tags ?? []).map(asRow).filter((g) => typeof g.key === "string");
    return (needle === "" ? all : all.filter((g) => (g.key as string).includes(needle))).slice(0, TAGS_SHOWN);
  }, [tags, typed]);
  if (tags === null) return <div className="info-empty">{t("preview.loading")}</div>;
  return (
    <div className="tags-tab">
      <div className="tags-bar">
        <input
          type="search"
          className="tag-search"
          placeholder={t("right.tagSearch")}
          aria-label={t("right.tagSearch")}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        <button type="button" onClick={() => useStore.getState().clearTags()}>
          {t("right.reset")}
        </button>
      </div>
      {shown.length === 0 ? (
        <div className="info-empty">{t("right.noTags")}</div>
      ) : (
        <div className="tag-list">
          {shown.map((g) => {
            const key = g.key as string;
            const on = chosen.includes(key);
            return (
              <button
                key={key}
                type="button"
                className={`tag${on ? " on" : ""}`}
                aria-pressed={on}
                onClick={(e) => useStore.getState().toggleTag(key, e.metaKey || e.ctrlKey)}
              >
                <span className="tag-name">{String(g.name ?? key)}</span>
                <span className="tag-count">{typeof g.count === "number" ? g.count : 0}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
