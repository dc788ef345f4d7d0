// The quick filter bar: one toggle per stored quick filter, then the starred and the no-clipping
// toggles. Each toggle changes the filter set and searches again.
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { useStore } from "../store";
import type { Json } from "../types";
import { asRow } from "./rows";

interface QuickFilter {
  id: number;
  label: string;
  query: string;
}

const readQuickFilter = (j: Json): QuickFilter | null => {
  const r = asRow(j);
  if (typeof r.id !== "number") return null;
  const query = asRow(r.filter ?? null).query;
  return { id: r.id, label: typeof r.label === "string" ? r.label : "", query: typeof query === "string" ? query : "" };
};

export function QuickFilterBar() {
  const { t } = useTranslation();
  const quickFilters = useStore((s) => s.quickFilters);
  const chosen = useStore(useShallow((s) => s.filter.quickFilters));
  const starred = useStore((s) => s.filter.starred);
  const noClipping = useStore((s) => s.filter.noClipping);
  const list = quickFilters.map(readQuickFilter).filter((q): q is QuickFilter => q !== null);
  return (
    <div className="quick-filters" role="group" aria-label={t("quick.label")}>
      {list.map((q) => {
        const on = chosen.includes(q.id);
        return (
          <button
            key={q.id}
            type="button"
            className={`quick${on ? " on" : ""}`}
            aria-pressed={on}
            data-tip={t("quick.tip", { query: q.query })}
            onClick={() => useStore.getState().toggleQuickFilter(q.id)}
          >
            {q.label}
          </button>
        );
      })}
      <button
        type="button"
        className={`quick quick-starred${starred ? " on" : ""}`}
        aria-pressed={starred}
        aria-label={t("quick.starred")}
        data-tip={t("quick.starredTip")}
        onClick={() => useStore.getState().setStarredFilter(!starred)}
      >
        ★
      </button>
      <button
        type="button"
        className={`quick quick-clip${noClipping ? " on" : ""}`}
        aria-pressed={noClipping}
        data-tip={t("clip.filterTip")}
        onClick={() => useStore.getState().setNoClipping(!noClipping)}
      >
        {t("clip.filter")}
      </button>
    </div>
  );
}
