// The folders section: the folders of the chosen libraries as a tree, each a filter.
import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { useStore } from "../../store";
import { folderTree, type FolderNode } from "./names";
import { Section, toggleNode, useNodeOpen } from "./Section";

function FolderRow({ node, depth, chosen }: { node: FolderNode; depth: number; chosen: readonly string[] }) {
  const { t } = useTranslation();
  const key = `folder:${node.path}`;
  const open = useNodeOpen(key);
  const on = chosen.includes(node.path);
  const files = node.fileCount ?? 0;
  return (
    <>
      <div
        role="treeitem"
        aria-selected={on}
        aria-expanded={node.children.length > 0 ? open : undefined}
        className={`tree-row folder-row${on ? " on" : ""}`}
        style={{ paddingLeft: 4 + depth * 12 }}
        data-tip={`${node.path}\n${t("side.folderFiles", { count: files })}`}
        onClick={(e) => useStore.getState().toggleFolder(node.path, e.metaKey || e.ctrlKey)}
      >
        <span
          className={`chevron${node.children.length > 0 ? "" : " none"}`}
          aria-hidden="true"
          onClick={(e) => {
            if (node.children.length === 0) return;
            e.stopPropagation();
            toggleNode(key);
          }}
        >
          {node.children.length > 0 ? (open ? "▾" : "▸") : ""}
        </span>
        <span className="folder-icon" aria-hidden="true" />
        <span className="tree-name">{node.name}</span>
        {node.fileCount !== null && <span className="tree-count">{files}</span>}
      </div>
      {open && node.children.map((c) => <FolderRow key={c.path} node={c} depth={depth + 1} chosen={chosen} />)}
    </>
  );
}

export function FoldersSection() {
  const { t } = useTranslation();
  const folders = useStore((s) => s.folders);
  const chosenLibraries = useStore((s) => s.filter.libraries.length);
  const chosen = useStore(useShallow((s) => s.filter.folders));
  const tree = useMemo(() => folderTree(folders), [folders]);
  const extra = chosenLibraries > 0 ? <span className="side-count">{t("side.ofChosen", { count: chosenLibraries })}</span> : null;
  return (
    <Section side="left" id="folders" title={t("side.folders")} extra={extra}>
      {tree.length === 0 ? (
        <div className="side-empty">{t("side.noFolders")}</div>
      ) : (
        <div role="tree" className="tree" aria-label={t("side.folders")}>
          {tree.map((n) => (
            <FolderRow key={n.path} node={n} depth={0} chosen={chosen} />
          ))}
        </div>
      )}
    </Section>
  );
}
