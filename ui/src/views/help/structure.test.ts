// The chapter files under docs/help against the chapter table: in both languages every chapter
// is there with its id and its sections in order, every topic of a "?" button and every link
// inside the help lands on a chapter and an anchor that exist.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { addressResolves, helpLinkTargets } from "./address";
import { CHAPTER_IDS, CHAPTERS, HELP_LANGUAGES, TOPICS } from "./chapters";
import { chaptersOf } from "./content";
import { parseHelp, type HelpChapter } from "./parse";

const helpDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../../../docs/help");
const root = (language: string) => `${helpDir}/${language}/`;

describe.each([...HELP_LANGUAGES])("help chapters in %s", (language) => {
  const files = readdirSync(root(language)).filter((f) => f.endsWith(".md"));
  const chapters = new Map<string, HelpChapter>(
    files.map((f) => [f.replace(/\.md$/, ""), parseHelp(readFileSync(root(language) + f, "utf8"))]),
  );
  const chapterOf = (id: string) => chapters.get(id) ?? { id, title: id, intro: [], sections: [] };

  it("are one file per chapter of the table, no other", () => {
    expect([...chapters.keys()].sort()).toEqual([...CHAPTER_IDS].sort());
  });

  it.each(CHAPTERS.map((c) => [c.id, c.sections] as const))("%s: its id, a title and the sections in order", (id, sections) => {
    const chapter = chapterOf(id);
    expect(chapter.id).toBe(id);
    expect(chapter.title).not.toBe("");
    expect(chapter.sections.map((s) => s.anchor)).toEqual(sections);
    expect(chapter.sections.filter((s) => s.title === "")).toEqual([]);
  });

  it("are what the page bundles for the language", () => {
    expect(chaptersOf(language)).toEqual(CHAPTER_IDS.map(chapterOf));
  });

  it("resolve every topic's address", () => {
    expect(Object.entries(TOPICS).filter(([, address]) => !addressResolves(address, chapterOf))).toEqual([]);
  });

  it("have every link inside the help resolve", () => {
    const broken = [...chapters].flatMap(([id, c]) => helpLinkTargets(c).filter((a) => !addressResolves(a, chapterOf)).map((a) => `${id} → ${a}`));
    expect(broken).toEqual([]);
  });

  it("hold the keys table in the keyboard chapter and the log tools and version in about", () => {
    const kinds = (c: HelpChapter) => JSON.stringify(c);
    expect(kinds(chapterOf("keyboard"))).toContain('"kind":"keymap"');
    expect(kinds(chapterOf("about"))).toContain('"kind":"logs"');
    expect(kinds(chapterOf("about"))).toContain('"kind":"version"');
  });
});
