// The help chapters' own text format, read into a chapter of sections, blocks and inline runs.
// Reading never fails: whatever does not form a construct stays as the text it is.

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "strong"; runs: Inline[] }
  | { kind: "emphasis"; runs: Inline[] }
  | { kind: "code"; text: string }
  | { kind: "link"; target: string; runs: Inline[] }
  | { kind: "version" }
  | { kind: "draft" }
  // Inline keys table and log tools show nothing: they only make sense as blocks.
  | { kind: "keymap" }
  | { kind: "logs" };

export type Block =
  | { kind: "paragraph"; runs: Inline[] }
  | { kind: "subheading"; runs: Inline[]; anchor?: string }
  | { kind: "list"; ordered: boolean; start: number; items: Inline[][] }
  | { kind: "table"; head: Inline[][]; rows: Inline[][][] }
  | { kind: "code"; text: string }
  | { kind: "quote"; blocks: Block[] }
  | { kind: "draft" }
  | { kind: "keymap" }
  | { kind: "logs" };

export interface HelpSection {
  anchor: string;
  title: string;
  blocks: Block[];
}

export interface HelpChapter {
  id: string;
  title: string;
  intro: Block[];
  sections: HelpSection[];
}

const MARKERS = ["draft", "version", "keymap", "logs"] as const;
type MarkerName = (typeof MARKERS)[number];
const BLOCK_MARKER = /^\{\{(draft|keymap|logs)\}\}$/;
const FENCE = /^\s*```/;
const HEADING = /^(#{1,6})[ \t]+(.*)$/;
const ANCHOR = /[ \t]*\{#([A-Za-z0-9-]+)\}[ \t]*$/;
const BULLET = /^[-*] (.*)$/;
const ORDERED = /^(\d+)[.)] (.*)$/;
const TABLE_RULE = /^[\s|:-]*-[\s|:-]*$/;

// --- inline runs -----------------------------------------------------------------------------

// The index of the first place at or after `from` where `at(i)` holds, stepping over escaped
// characters and code spans; -1 when there is none.
function findClose(s: string, from: number, at: (i: number) => boolean): number {
  for (let i = from; i < s.length; i++) {
    if (s[i] === "\\") {
      i++;
      continue;
    }
    if (at(i)) return i;
    if (s[i] === "`") {
      const end = s.indexOf("`", i + 1);
      if (end > 0) i = end;
    }
  }
  return -1;
}

// The index of the bracket that closes the one at `open`, brackets nesting; -1 without one.
function matching(s: string, open: number, left: string, right: string): number {
  let depth = 0;
  for (let i = open; i < s.length; i++) {
    if (s[i] === "\\") {
      i++;
      continue;
    }
    if (s[i] === left) depth++;
    else if (s[i] === right && --depth === 0) return i;
  }
  return -1;
}

export function parseInline(s: string): Inline[] {
  const runs: Inline[] = [];
  let text = "";
  const push = (run: Inline) => {
    if (text !== "") runs.push({ kind: "text", text });
    text = "";
    runs.push(run);
  };
  for (let i = 0; i < s.length; ) {
    const c = s[i];
    if (c === "\\" && i + 1 < s.length) {
      text += s[i + 1];
      i += 2;
      continue;
    }
    if (c === "`") {
      const end = s.indexOf("`", i + 1);
      if (end > i) {
        push({ kind: "code", text: s.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    if (c === "{" && s.startsWith("{{", i)) {
      const name = MARKERS.find((m) => s.startsWith(`{{${m}}}`, i));
      if (name) {
        push({ kind: name as MarkerName });
        i += name.length + 4;
        continue;
      }
    }
    if (c === "[") {
      const close = matching(s, i, "[", "]");
      if (close > 0 && s[close + 1] === "(") {
        const end = matching(s, close + 1, "(", ")");
        if (end > 0) {
          push({ kind: "link", target: s.slice(close + 2, end).trim(), runs: parseInline(s.slice(i + 1, close)) });
          i = end + 1;
          continue;
        }
      }
    }
    if (c === "*" && s[i + 1] === "*") {
      const end = findClose(s, i + 2, (j) => s[j] === "*" && s[j + 1] === "*");
      if (end > i + 2) {
        push({ kind: "strong", runs: parseInline(s.slice(i + 2, end)) });
        i = end + 2;
        continue;
      }
    }
    if (c === "*" && i + 1 < s.length && s[i + 1] !== " " && s[i + 1] !== "*") {
      // A closing star must not follow a space; a double star inside is strong, not a close.
      let end = -1;
      for (let j = i + 1; j < s.length; ) {
        const k = findClose(s, j, (x) => s[x] === "*");
        if (k < 0) break;
        if (s[k + 1] === "*") {
          const strongEnd = findClose(s, k + 2, (x) => s[x] === "*" && s[x + 1] === "*");
          j = strongEnd < 0 ? k + 2 : strongEnd + 2;
          continue;
        }
        if (s[k - 1] !== " ") {
          end = k;
          break;
        }
        j = k + 1;
      }
      if (end > 0) {
        push({ kind: "emphasis", runs: parseInline(s.slice(i + 1, end)) });
        i = end + 1;
        continue;
      }
    }
    text += c;
    i++;
  }
  if (text !== "") runs.push({ kind: "text", text });
  return runs;
}

// --- blocks ----------------------------------------------------------------------------------

// Cells of a table line: split at bars that are not escaped, the outer bars dropped.
export function tableCells(line: string): string[] {
  const cells: string[] = [];
  let cell = "";
  for (let i = 0; i < line.length; i++) {
    if (line[i] === "\\" && i + 1 < line.length) {
      cell += line[i] + line[i + 1];
      i++;
    } else if (line[i] === "|") {
      cells.push(cell);
      cell = "";
    } else cell += line[i];
  }
  cells.push(cell);
  if (cells.length > 1 && cells[0].trim() === "") cells.shift();
  if (cells.length > 1 && cells[cells.length - 1].trim() === "") cells.pop();
  return cells.map((c) => c.trim());
}

const hasBar = (line: string) => tableCells(`x${line}x`).length > 1;

interface Heading {
  level: number;
  title: string;
  anchor?: string;
}

function heading(line: string): Heading | null {
  const m = HEADING.exec(line);
  if (!m) return null;
  const a = ANCHOR.exec(m[2]);
  const title = (a ? m[2].slice(0, a.index) : m[2]).trim();
  return a ? { level: m[1].length, title, anchor: a[1] } : { level: m[1].length, title };
}

// Reads lines into blocks; `onHeading` takes the heading lines of the top level (a quote has
// none: its lines are read as paragraphs and lists).
function readBlocks(lines: string[], out: () => Block[], onHeading: ((h: Heading) => void) | null): void {
  let paragraph: string[] = [];
  let list: Extract<Block, { kind: "list" }> | null = null;
  const endParagraph = () => {
    if (paragraph.length === 0) return;
    const text = paragraph.join(" ");
    paragraph = [];
    const marker = BLOCK_MARKER.exec(text);
    out().push(marker ? { kind: marker[1] as "draft" | "keymap" | "logs" } : { kind: "paragraph", runs: parseInline(text) });
  };
  // List items are kept as text until the list ends, so continuation lines join them.
  let itemTexts: string[] = [];
  const endList = () => {
    if (!list) return;
    list.items = itemTexts.map(parseInline);
    out().push(list);
    list = null;
    itemTexts = [];
  };
  const endAll = () => {
    endParagraph();
    endList();
  };

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.trim() === "") {
      endAll();
      continue;
    }
    if (FENCE.test(line)) {
      endAll();
      const body: string[] = [];
      for (i++; i < lines.length && !FENCE.test(lines[i]); i++) body.push(lines[i]);
      out().push({ kind: "code", text: body.join("\n") });
      continue;
    }
    const h = onHeading ? heading(line) : null;
    if (h) {
      endAll();
      onHeading!(h);
      continue;
    }
    if (line.startsWith(">")) {
      endAll();
      const inner: string[] = [];
      for (; i < lines.length && lines[i].startsWith(">"); i++) inner.push(lines[i].replace(/^> ?/, ""));
      i--;
      const blocks: Block[] = [];
      readBlocks(inner, () => blocks, null);
      out().push({ kind: "quote", blocks });
      continue;
    }
    if (hasBar(line) && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1]) && lines[i + 1].includes("-")) {
      endAll();
      const head = tableCells(line).map(parseInline);
      const rows: Inline[][][] = [];
      for (i += 2; i < lines.length && lines[i].trim() !== "" && hasBar(lines[i]); i++) rows.push(tableCells(lines[i]).map(parseInline));
      i--;
      out().push({ kind: "table", head, rows });
      continue;
    }
    const bullet = BULLET.exec(line);
    const ordered = bullet ? null : ORDERED.exec(line);
    if (bullet || ordered) {
      endParagraph();
      const isOrdered = ordered !== null;
      if (list && (list as { ordered: boolean }).ordered !== isOrdered) endList();
      if (!list) list = { kind: "list", ordered: isOrdered, start: ordered ? Number(ordered[1]) : 1, items: [] };
      itemTexts.push((bullet ? bullet[1] : ordered![2]).trim());
      continue;
    }
    if (list && /^\s/.test(line)) {
      itemTexts[itemTexts.length - 1] += ` ${line.trim()}`;
      continue;
    }
    endList();
    paragraph.push(line.trim());
  }
  endAll();
}

export function parseHelp(source: string): HelpChapter {
  const chapter: HelpChapter = { id: "", title: "", intro: [], sections: [] };
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  let titled = false;
  let started = false;
  const target = () => (chapter.sections.length ? chapter.sections[chapter.sections.length - 1].blocks : chapter.intro);
  const onHeading = (h: Heading) => {
    const first = !started;
    started = true;
    if (h.level === 1 && first && !titled) {
      titled = true;
      chapter.title = h.title;
      chapter.id = h.anchor ?? "";
    } else if (h.level === 2) chapter.sections.push({ anchor: h.anchor ?? "", title: h.title, blocks: [] });
    else {
      const runs = parseInline(h.title);
      target().push(h.anchor ? { kind: "subheading", runs, anchor: h.anchor } : { kind: "subheading", runs });
    }
  };
  // Only the first non-blank line can be the chapter's title line.
  const firstText = lines.findIndex((l) => l.trim() !== "");
  if (firstText >= 0 && !heading(lines[firstText])) started = true;
  readBlocks(lines, target, onHeading);
  return chapter;
}

// --- plain text ------------------------------------------------------------------------------

export function inlineText(runs: Inline[]): string {
  let out = "";
  for (const r of runs) {
    if (r.kind === "text" || r.kind === "code") out += r.text;
    else if (r.kind === "strong" || r.kind === "emphasis" || r.kind === "link") out += inlineText(r.runs);
  }
  return out;
}

export function blocksText(blocks: Block[]): string {
  const parts: string[] = [];
  for (const b of blocks) {
    if (b.kind === "paragraph" || b.kind === "subheading") parts.push(inlineText(b.runs));
    else if (b.kind === "list") parts.push(...b.items.map(inlineText));
    else if (b.kind === "table") parts.push(...[b.head, ...b.rows].map((row) => row.map(inlineText).join(" ")));
    else if (b.kind === "code") parts.push(b.text);
    else if (b.kind === "quote") parts.push(blocksText(b.blocks));
  }
  return parts.filter((p) => p !== "").join(" ");
}

// Every inline run of the blocks in reading order, the runs inside strong, emphasis, links and
// quotes included.
export function inlineRuns(blocks: Block[]): Inline[] {
  const out: Inline[] = [];
  const runs = (list: Inline[]) => {
    for (const r of list) {
      out.push(r);
      if (r.kind === "strong" || r.kind === "emphasis" || r.kind === "link") runs(r.runs);
    }
  };
  for (const b of blocks) {
    if (b.kind === "paragraph" || b.kind === "subheading") runs(b.runs);
    else if (b.kind === "list") b.items.forEach(runs);
    else if (b.kind === "table") [b.head, ...b.rows].forEach((row) => row.forEach(runs));
    else if (b.kind === "quote") out.push(...inlineRuns(b.blocks));
  }
  return out;
}

// Every link target in the blocks, in order.
export const linkTargets = (blocks: Block[]): string[] =>
  inlineRuns(blocks).flatMap((r) => (r.kind === "link" ? [r.target] : []));
