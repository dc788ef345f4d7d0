// The libraries section: a grid of covers to choose the libraries searched, with the library menu
// and its rename and remove dialogs.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { asRow, type Row } from "../../model/rows";
import { useStore } from "../../store";
import { hasFileManager } from "../../store/start";
import { openMenu, type MenuEntry } from "../shell/ContextMenu";
import { CoverImage } from "./covers";
import { ConfirmDialog, NameDialog } from "./dialogs";
import { abbreviation, nameHue } from "./names";
import { Section } from "./Section";

type Translate = (key: string, values?: Record<string, unknown>) => string;
type Asked = { kind: "rename" | "remove"; library: Row } | null;

const libraryName = (l: Row) => String(l.name ?? "");
const count = (v: unknown) => (typeof v === "number" ? v : 0);

// The abbreviation over the library's own colour: the stand-in for a picture.
export function LibraryBadge({ name, className = "" }: { name: string; className?: string }) {
  return (
    <span className={`library-badge ${className}`} style={{ background: `hsl(${nameHue(name)} 42% 30%)` }}>
      {abbreviation(name)}
    </span>
  );
}

function libraryTip(l: Row, t: Translate): string {
  const lines = [libraryName(l), t("side.libraryFiles", { count: count(l.fileCount) })];
  if (count(l.brokenCount) > 0) lines.push(t("side.libraryBroken", { count: count(l.brokenCount) }));
  if (l.offline === true) lines.push(t("side.offline"));
  lines.push(t("side.libraryMenuHint"));
  return lines.join("\n");
}

function libraryMenu(l: Row, t: Translate, ask: (a: Asked) => void): MenuEntry[] {
  const s = useStore.getState();
  const id = l.id as number;
  const chosenCover = typeof asRow(l.cover ?? null).userPath === "string";
  return [
    { label: t("library.rescan"), run: () => void s.rescanLibrary(id) },
    ...(hasFileManager(s) ? [{ label: t("library.reveal"), disabled: l.offline === true || s.mock, run: () => void s.revealLibrary(id) }] : []),
    null,
    { label: t("library.chooseCover"), disabled: s.mock, run: () => void s.chooseLibraryCover(id) },
    { label: t("library.autoCover"), disabled: !chosenCover, run: () => void s.resetLibraryCover(id) },
    { label: t("library.rename"), run: () => ask({ kind: "rename", library: l }) },
    null,
    { label: t("library.remove"), danger: true, disabled: s.scan !== null, run: () => ask({ kind: "remove", library: l }) },
  ];
}

export function LibrariesSection() {
  const { t } = useTranslation();
  const libraries = useStore((s) => s.libraries);
  const chosen = useStore(useShallow((s) => s.filter.libraries));
  const coverUrls = useStore((s) => s.coverUrls);
  const mock = useStore((s) => s.mock);
  const [asked, ask] = useState<Asked>(null);
  const list = libraries.map(asRow).filter((l) => typeof l.id === "number");
  const only = chosen.length === 1 ? list.find((l) => l.id === chosen[0]) : undefined;

  const extra = (
    <>
      <span className="side-count">{list.length}</span>
      {only && (
        <button
          type="button"
          className="side-button library-menu-button"
          aria-label={t("library.menu")}
          data-tip={t("library.menuTip")}
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            openMenu(libraryMenu(only, t, ask), r.left, r.bottom);
          }}
        >
          ⋯
        </button>
      )}
      <button
        type="button"
        className="side-button add-library"
        aria-label={t("side.addLibrary")}
        data-tip={t(mock ? "side.addLibraryMock" : "side.addLibraryTip")}
        disabled={mock}
        onClick={() => void useStore.getState().addLibrary()}
      >
        +
      </button>
    </>
  );

  return (
    <Section side="left" id="libraries" title={t("side.libraries")} extra={extra} topic="libraries">
      <div className="library-grid">
        {list.map((l) => {
          const id = l.id as number;
          const on = chosen.includes(id);
          const name = libraryName(l);
          return (
            <button
              key={id}
              type="button"
              className={`library-cell${on ? " on" : ""}${l.offline === true ? " offline" : ""}`}
              aria-pressed={on}
              aria-label={name}
              data-library={id}
              data-tip={libraryTip(l, t)}
              onClick={(e) => useStore.getState().toggleLibrary(id, e.metaKey || e.ctrlKey)}
              onContextMenu={(e) => {
                e.preventDefault();
                openMenu(libraryMenu(l, t, ask), e.clientX, e.clientY);
              }}
            >
              <CoverImage
                src={coverUrls[id] ?? null}
                className="library-picture"
                fallback={<LibraryBadge name={name} className="library-fill" />}
              >
                <span className="library-abbr">{abbreviation(name)}</span>
              </CoverImage>
            </button>
          );
        })}
      </div>
      {asked?.kind === "rename" && (
        <NameDialog
          title={t("library.renameTitle")}
          label={t("library.nameLabel")}
          initial={libraryName(asked.library)}
          hint={t("library.renameHint", { path: String(asked.library.rootPath ?? "") })}
          onSave={(name) => void useStore.getState().renameLibrary(asked.library.id as number, name)}
          onClose={() => ask(null)}
        />
      )}
      {asked?.kind === "remove" && (
        <ConfirmDialog
          title={t("library.removeTitle")}
          confirm={t("library.removeConfirm")}
          onConfirm={() => void useStore.getState().removeLibrary(asked.library.id as number)}
          onClose={() => ask(null)}
        >
          <p>{t("library.removeQuestion", { name: libraryName(asked.library) })}</p>
          <p className="modal-hint">{t("library.removeSafe")}</p>
          <p className="modal-hint warn">{t("library.removeLoses")}</p>
        </ConfirmDialog>
      )}
    </Section>
  );
}
