// The right panel: the selected sound's facts, the pack covers and the tags, one tab at a time;
// the tab buttons tell how many covers or tags are chosen.
import { useTranslation } from "react-i18next";
import { useStore, type RightTab } from "../../store";
import { HelpButton } from "../help/HelpViewer";
import { CoversTab } from "./CoversTab";
import { SoundTab } from "./SoundTab";
import { TagsTab } from "./TagsTab";
import "./info.css";

const TABS: Array<{ tab: RightTab; label: string }> = [
  { tab: "sound", label: "right.sound" },
  { tab: "covers", label: "right.covers" },
  { tab: "tags", label: "right.tags" },
];

export function InfoPanel({ width }: { width: number }) {
  const { t } = useTranslation();
  const current = useStore((s) => s.rightTab);
  const covers = useStore((s) => s.filter.covers.length);
  const tags = useStore((s) => s.filter.tags.length);
  const chosen: Record<RightTab, number> = { sound: 0, covers, tags };
  return (
    <aside className="area-info" style={{ width }}>
      <div className="info-tabs" role="tablist" aria-label={t("right.tabs")}>
        {TABS.map(({ tab, label }) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={current === tab}
            className={`info-tab${current === tab ? " on" : ""}`}
            data-tab={tab}
            onClick={() => useStore.getState().setRightTab(tab)}
          >
            {t(label)}
            {chosen[tab] > 0 && <span className="tab-count">{chosen[tab]}</span>}
          </button>
        ))}
        <HelpButton topic={current === "covers" ? "packCovers" : "rightPanel"} label={t(TABS.find((x) => x.tab === current)?.label ?? "right.sound")} />
      </div>
      <div className="info-body" role="tabpanel">
        {current === "covers" ? <CoversTab /> : current === "tags" ? <TagsTab /> : <SoundTab />}
      </div>
    </aside>
  );
}
