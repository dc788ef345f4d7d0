// The written chapters beyond their structure: finished, every section with something to read,
// the two languages built alike, keys named as the keys table names them, the interface's one
// name per thing, and the help's search landing where the "?" buttons and the editor expect.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { competitors } from "../../texts/vocabulary";
import { keyMap } from "../shell/keys";
import { helpLinkTargets } from "./address";
import { CHAPTER_IDS, HELP_LANGUAGES, type HelpLanguage } from "./chapters";
import { blocksText, inlineRuns, parseHelp, type Block, type HelpChapter } from "./parse";
import { searchHelp } from "./search";

const helpDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../../../docs/help");
const sourceOf = (language: HelpLanguage, id: string) => readFileSync(`${helpDir}/${language}/${id}.md`, "utf8");
const chapters = Object.fromEntries(
  HELP_LANGUAGES.map((language) => [language, CHAPTER_IDS.map((id) => parseHelp(sourceOf(language, id)))]),
) as Record<HelpLanguage, HelpChapter[]>;

const allBlocks = (c: HelpChapter): Block[] => [...c.intro, ...c.sections.flatMap((s) => s.blocks)];

const anchoredSubheadings = (c: HelpChapter): string[] =>
  allBlocks(c).flatMap((b) => (b.kind === "subheading" && b.anchor !== undefined ? [b.anchor] : []));

const READABLE = new Set<Block["kind"]>(["paragraph", "list", "table"]);

describe.each([...HELP_LANGUAGES])("help chapters in %s", (language) => {
  it.each(CHAPTER_IDS.map((id, i) => [id, i] as const))("%s: no draft marker is left", (id, i) => {
    const c = chapters[language][i];
    const blocks = [...allBlocks(c), ...allBlocks(c).flatMap((b) => (b.kind === "quote" ? b.blocks : []))];
    expect(blocks.filter((b) => b.kind === "draft")).toEqual([]);
    expect(inlineRuns(allBlocks(c)).filter((r) => r.kind === "draft")).toEqual([]);
    expect(sourceOf(language, id)).not.toContain("{{draft}}");
  });

  it.each(CHAPTER_IDS.map((id, i) => [id, i] as const))("%s: every section has a paragraph, a list or a table", (_, i) => {
    const empty = chapters[language][i].sections.filter((s) => !s.blocks.some((b) => READABLE.has(b.kind)));
    expect(empty.map((s) => s.anchor)).toEqual([]);
  });

  // Keys in code style are the keys table's own labels, or one of the keys of a label such as
  // "S · Enter"; anything else in code style would read as a key that does not exist.
  it("write keys in code style only as the keys table names them", () => {
    const labels = keyMap.map((e) => e.label);
    const named = new Set([...labels, ...labels.flatMap((l) => l.split(" · "))]);
    const strays = chapters[language].flatMap((c) =>
      inlineRuns(allBlocks(c)).flatMap((r) => (r.kind === "code" && !named.has(r.text) ? [`${c.id}: ${r.text}`] : [])),
    );
    expect(strays).toEqual([]);
  });

  it("use the interface's one name per thing", () => {
    const found = chapters[language].flatMap((c) =>
      competitors(language, [c.title, blocksText(c.intro), ...c.sections.flatMap((s) => [s.title, blocksText(s.blocks)])].join("\n")).map(
        (w) => `${c.id}: ${w}`,
      ),
    );
    expect(found).toEqual([]);
  });
});

describe("help chapters in Russian and English", () => {
  it.each(CHAPTER_IDS.map((id, i) => [id, i] as const))("%s: the same sections, anchored subheadings and links in order", (_, i) => {
    const shape = (c: HelpChapter) => ({
      sections: c.sections.map((s) => s.anchor),
      subheadings: anchoredSubheadings(c),
      links: helpLinkTargets(c),
    });
    expect(shape(chapters.ru[i])).toEqual(shape(chapters.en[i]));
  });
});

describe("the help's search over the chapters", () => {
  it.each([
    ["en", "sync"],
    ["ru", "sync-точка"],
  ] as const)("in %s, “%s” gives the sync point section first", (language, query) => {
    expect(searchHelp(query, chapters[language])[0]?.address).toBe("spot#sync-point");
  });

  it.each([
    ["en", "glossary"],
    ["ru", "глоссарий"],
  ] as const)("in %s, “%s” lists the glossary section", (language, query) => {
    expect(searchHelp(query, chapters[language]).map((h) => h.address)).toContain("search#glossary");
  });
});
