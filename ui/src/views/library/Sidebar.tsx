// The left panel: where the search looks. Libraries, their folders, collections, saved searches,
// the filters and the outside files, each section foldable.
import { useTranslation } from "react-i18next";
import { QuickFilterBar } from "../search/QuickFilterBar";
import { CollectionsSection } from "./Collections";
import { ExternalSection } from "./External";
import { FoldersSection } from "./Folders";
import { LibrariesSection } from "./Libraries";
import { SavedSection } from "./Saved";
import { Section } from "./Section";
import "./library.css";

export function Sidebar({ width }: { width: number }) {
  const { t } = useTranslation();
  return (
    <aside className="area-sidebar" style={{ width }}>
      <LibrariesSection />
      <FoldersSection />
      <CollectionsSection />
      <SavedSection />
      <Section side="left" id="filters" title={t("side.filters")}>
        <QuickFilterBar />
      </Section>
      <ExternalSection />
    </aside>
  );
}
