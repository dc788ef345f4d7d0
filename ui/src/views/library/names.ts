// What stands for a library without a picture: its abbreviation on a colour of its own, the same
// for the same name on every start; and the folder tree built from the flat folder list.
import { asRow } from "../../model/rows";
import type { Json } from "../../types";

// "—" for a name without words; one word gives its first two characters, more the first letters
// of the first three, all in capitals. Words are split at white space, "_" and "-".
export function abbreviation(name: string): string {
  const words = name.split(/[\s_-]+/u).filter((w) => w !== "");
  if (words.length === 0) return "—";
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
  return words
    .slice(0, 3)
    .map((w) => Array.from(w)[0])
    .join("")
    .toUpperCase();
}

// The hue (0–359) of a name: 32-bit FNV-1a over the code points of its NFC form, so a name typed
// with a decomposed letter keeps its colour.
export function nameHue(name: string): number {
  let hash = 2166136261;
  for (const ch of name.normalize("NFC")) {
    hash ^= ch.codePointAt(0)!;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash % 360;
}

export interface FolderNode {
  path: string;
  name: string;
  // null for a parent that the list does not hold itself.
  fileCount: number | null;
  children: FolderNode[];
}

const byName = (a: FolderNode, b: FolderNode) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" });

// The tree of the folder list ({path, fileCount}, paths relative and "/"-separated): a node for
// every path and for each missing parent, children ordered by name ignoring case and accents.
export function folderTree(list: Json[]): FolderNode[] {
  const nodes = new Map<string, FolderNode>();
  const roots: FolderNode[] = [];
  const nodeOf = (path: string): FolderNode => {
    let node = nodes.get(path);
    if (node) return node;
    const cut = path.lastIndexOf("/");
    node = { path, name: cut < 0 ? path : path.slice(cut + 1), fileCount: null, children: [] };
    nodes.set(path, node);
    (cut < 0 ? roots : nodeOf(path.slice(0, cut)).children).push(node);
    return node;
  };
  for (const item of list.map(asRow)) {
    if (typeof item.path !== "string") continue;
    const path = item.path.split("/").filter((p) => p !== "").join("/");
    if (path === "") continue;
    nodeOf(path).fileCount = typeof item.fileCount === "number" ? item.fileCount : 0;
  }
  const sort = (level: FolderNode[]) => {
    level.sort(byName);
    for (const n of level) sort(n.children);
  };
  sort(roots);
  return roots;
}
