// The help's search: every chapter (title and intro) and every section (title and body) as
// plain text, title hits before body hits, each with a short fragment around its match.
import { blocksText, type Block, type HelpChapter } from "./parse";

export const MAX_HITS = 30;
// Characters of context on each side of a match.
export const FRAGMENT_CHARS = 36;

export interface HelpHit {
  address: string;
  chapterTitle: string;
  sectionTitle: string | null;
  // The fragment: the text before the match (with "…" where cut), the match, the text after.
  before: string;
  match: string;
  after: string;
}

// Upper and lower case, composed and decomposed letters, "ё" and "е" all read alike.
export const normalizeHelpText = (s: string): string => s.normalize("NFC").trim().toLowerCase().replaceAll("ё", "е");

// The text folded as the query is, with each folded character's place in the original.
function folded(text: string): { text: string; at: number[] } {
  let out = "";
  const at: number[] = [];
  let i = 0;
  for (const ch of text) {
    const f = ch.toLowerCase().replaceAll("ё", "е");
    for (let k = 0; k < f.length; k++) at.push(i);
    out += f;
    i += ch.length;
  }
  at.push(i);
  return { text: out, at };
}

function fragment(text: string, query: string): Pick<HelpHit, "before" | "match" | "after"> | null {
  const shown = text.normalize("NFC");
  const f = folded(shown);
  const found = f.text.indexOf(query);
  if (found < 0) return null;
  const start = f.at[found];
  const end = f.at[found + query.length];
  const from = Math.max(0, start - FRAGMENT_CHARS);
  const to = Math.min(shown.length, end + FRAGMENT_CHARS);
  return {
    before: (from > 0 ? "…" : "") + shown.slice(from, start),
    match: shown.slice(start, end),
    after: shown.slice(end, to) + (to < shown.length ? "…" : ""),
  };
}

interface Place {
  address: string;
  chapterTitle: string;
  sectionTitle: string | null;
  title: string;
  blocks: Block[];
}

export function searchHelp(query: string, chapters: HelpChapter[]): HelpHit[] {
  const q = normalizeHelpText(query);
  if (q === "") return [];
  const places: Place[] = chapters.flatMap((c) => [
    { address: c.id, chapterTitle: c.title, sectionTitle: null, title: c.title, blocks: c.intro },
    ...c.sections.map((s) => ({ address: `${c.id}#${s.anchor}`, chapterTitle: c.title, sectionTitle: s.title, title: s.title, blocks: s.blocks })),
  ]);
  const hits: HelpHit[] = [];
  const take = (place: Place, text: string) => {
    const f = hits.length < MAX_HITS ? fragment(text, q) : null;
    if (f) hits.push({ address: place.address, chapterTitle: place.chapterTitle, sectionTitle: place.sectionTitle, ...f });
    return f !== null;
  };
  const inTitle = new Set<Place>();
  for (const p of places) if (take(p, p.title)) inTitle.add(p);
  for (const p of places) if (!inTitle.has(p)) take(p, blocksText(p.blocks));
  return hits;
}
