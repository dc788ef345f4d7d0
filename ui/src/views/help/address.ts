// Help addresses: a chapter id, optionally "#" and an anchor of a section or of an anchored
// subheading. An unknown chapter gives the default one, an unknown anchor the chapter's top.
import { CHAPTER_IDS, DEFAULT_CHAPTER } from "./chapters";
import { linkTargets, type HelpChapter } from "./parse";

export interface Place {
  chapter: string;
  // The anchor to scroll to, or null for the top.
  anchor: string | null;
  // The section that counts as current there, or null for the chapter's intro.
  section: string | null;
}

export function splitAddress(address: string): { chapter: string; anchor: string | null } {
  const hash = address.indexOf("#");
  if (hash < 0) return { chapter: address, anchor: null };
  const anchor = address.slice(hash + 1);
  return { chapter: address.slice(0, hash), anchor: anchor === "" ? null : anchor };
}

// The section holding an anchor: its own, or the one whose blocks hold an anchored subheading.
export function sectionOfAnchor(chapter: HelpChapter, anchor: string): string | null {
  for (const s of chapter.sections) {
    if (s.anchor === anchor) return s.anchor;
    if (s.blocks.some((b) => b.kind === "subheading" && b.anchor === anchor)) return s.anchor;
  }
  return null;
}

export function resolveAddress(address: string, chapterOf: (id: string) => HelpChapter): Place {
  const { chapter: id, anchor } = splitAddress(address);
  const known = CHAPTER_IDS.includes(id);
  const chapter = known ? id : DEFAULT_CHAPTER;
  if (!known || anchor === null) return { chapter, anchor: null, section: null };
  const inIntro = chapterOf(chapter).intro.some((b) => b.kind === "subheading" && b.anchor === anchor);
  const section = sectionOfAnchor(chapterOf(chapter), anchor);
  return section === null && !inIntro ? { chapter, anchor: null, section: null } : { chapter, anchor, section };
}

// Whether an address names a known chapter and, when it has one, an anchor inside it.
export function addressResolves(address: string, chapterOf: (id: string) => HelpChapter): boolean {
  const { chapter, anchor } = splitAddress(address);
  if (!CHAPTER_IDS.includes(chapter)) return false;
  return anchor === null || resolveAddress(address, chapterOf).anchor === anchor;
}

// The addresses of the chapter's links inside the help ("help:" targets), in order.
export function helpLinkTargets(chapter: HelpChapter): string[] {
  return [chapter.intro, ...chapter.sections.map((s) => s.blocks)]
    .flatMap(linkTargets)
    .filter((t) => t.startsWith("help:"))
    .map((t) => t.slice("help:".length));
}
