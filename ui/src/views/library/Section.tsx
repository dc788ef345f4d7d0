// A foldable section of a side panel: its header folds it and the folded ids are kept in the
// panel's settings. Tree nodes opened in the sections stay open while the page lives.
import type { ReactNode } from "react";
import { create } from "zustand";
import type { Side } from "../../model/panels";
import { panelOf, useStore } from "../../store";
import type { Topic } from "../help/chapters";
import { HelpButton } from "../help/HelpViewer";

export function toggleFold(side: Side, id: string): void {
  const s = useStore.getState();
  const panel = panelOf(s, side);
  const folded = panel.collapsed ?? [];
  const collapsed = folded.includes(id) ? folded.filter((x) => x !== id) : [...folded, id];
  s.updateSettings({ [side === "left" ? "leftPanel" : "rightPanel"]: { ...panel, collapsed } });
}

export const useFolded = (side: Side, id: string): boolean => useStore((s) => (panelOf(s, side).collapsed ?? []).includes(id));

// The opened tree nodes of the page, by a key of the tree's own ("folder:A/B", "collection:3").
const useOpened = create<{ open: ReadonlySet<string> }>(() => ({ open: new Set() }));
export const useNodeOpen = (key: string): boolean => useOpened((s) => s.open.has(key));
export const useOpenNodes = (): ReadonlySet<string> => useOpened((s) => s.open);
export const toggleNode = (key: string): void =>
  useOpened.setState(({ open }) => {
    const next = new Set(open);
    if (!next.delete(key)) next.add(key);
    return { open: next };
  });

export function Section({
  side,
  id,
  title,
  extra,
  topic,
  children,
}: {
  side: Side;
  id: string;
  title: string;
  // Beside the title: counts and the section's buttons.
  extra?: ReactNode;
  // The help's topic of the section, for its "?" button.
  topic?: Topic;
  children: ReactNode;
}) {
  const folded = useFolded(side, id);
  return (
    <section className={`side-section side-${id}${folded ? " folded" : ""}`} aria-label={title}>
      <div className="side-header">
        <button type="button" className="side-fold" aria-expanded={!folded} onClick={() => toggleFold(side, id)}>
          <span className="chevron" aria-hidden="true">
            {folded ? "▸" : "▾"}
          </span>
          <span className="side-title">{title}</span>
        </button>
        {extra}
        {topic && <HelpButton topic={topic} label={title} />}
      </div>
      {!folded && <div className="side-body">{children}</div>}
    </section>
  );
}
