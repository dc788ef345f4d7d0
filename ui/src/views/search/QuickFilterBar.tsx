// The quick filter bar: one toggle per stored quick filter, then the starred and the no-clipping
// toggles. Each toggle changes the filter set and searches again.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { asRow } from "../../model/rows";
import { useStore } from "../../store";
import type { Json } from "../../types";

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

// One pressed-or-not toggle of the bar; `kind` adds its own class beside "quick".
function Toggle(props: {
  on: boolean;
  kind?: string;
  label?: string;
  tip: string;
  onToggle: () => void;
  children: ReactNode;
}) {
  const { on, kind, label, tip, onToggle, children } = props;
  return (
    <button
      type="button"
      className={`quick${kind ? ` ${kind}` : ""}${on ? " on" : ""}`}
      aria-pressed={on}
      aria-label={label}
      data-tip={tip}
      onClick={onToggle}
    >
      {children}
    </button>
  );
}

export function QuickFilterBar() {
  const { t } = useTranslation();
  const quickFilters = useStore((s) => s.quickFilters);
  const chosen = useStore(useShallow((s) => s.filter.quickFilters));
  const starred = useStore((s) => s.filter.starred);
  const noClipping = useStore((s) => s.filter.noClipping);
  const list = quickFilters.map(readQuickFilter).filter((q): q is QuickFilter => q !== null);
  return (
    <div className="quick-filters" role="group" aria-label={t("quick.label")}>
      {list.map((q) => (
        <Toggle
          key={q.id}
          on={chosen.includes(q.id)}
          tip={t("quick.tip", { query: q.query })}
          onToggle={() => useStore.getState().toggleQuickFilter(q.id)}
        >
          {q.label}
        </Toggle>
      ))}
      <Toggle
        on={starred}
        kind="quick-starred"
        label={t("quick.starred")}
        tip={t("quick.starredTip")}
        onToggle={() => useStore.getState().setStarredFilter(!starred)}
      >
        ★
      </Toggle>
      <Toggle
        on={noClipping}
        kind="quick-clip"
        tip={t("clip.filterTip")}
        onToggle={() => useStore.getState().setNoClipping(!noClipping)}
      >
        {t("clip.filter")}
      </Toggle>
    </div>
  );
}
