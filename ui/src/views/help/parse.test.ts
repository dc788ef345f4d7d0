// Reading the help's text format: each kind of block and inline run, the literal fallbacks of
// broken input, addresses and the search.
import { describe, expect, it } from "vitest";
import { resolveAddress } from "./address";
import { TOPICS } from "./chapters";
import { parseHelp, parseInline, type Block, type HelpChapter, type Inline } from "./parse";
import { searchHelp } from "./search";

const text = (t: string): Inline => ({ kind: "text", text: t });
const blocksOf = (body: string): Block[] => parseHelp(`# T {#t}\n\n${body}`).intro;

describe("inline runs", () => {
  it.each<[string, string, Inline[]]>([
    ["plain text", "just words", [text("just words")]],
    ["strong", "a **b c** d", [text("a "), { kind: "strong", runs: [text("b c")] }, text(" d")]],
    ["emphasis", "a *b* d", [text("a "), { kind: "emphasis", runs: [text("b")] }, text(" d")]],
    ["emphasis holding strong", "*a **b** c*", [{ kind: "emphasis", runs: [text("a "), { kind: "strong", runs: [text("b")] }, text(" c")] }]],
    ["code keeps stars and brackets", "`*x* [y](z)`", [{ kind: "code", text: "*x* [y](z)" }]],
    ["a link", "[the keys](help:keyboard#keys)", [{ kind: "link", target: "help:keyboard#keys", runs: [text("the keys")] }]],
    [
      "nested brackets in a link",
      "[a [b] c](https://x.org/)",
      [{ kind: "link", target: "https://x.org/", runs: [text("a [b] c")] }],
    ],
    ["markers", "v{{version}} {{draft}}", [text("v"), { kind: "version" }, text(" "), { kind: "draft" }]],
    ["inline keys table and logs", "{{keymap}}{{logs}}", [{ kind: "keymap" }, { kind: "logs" }]],
    ["a backslash takes the next character", "\\*not\\* \\[x\\](y)", [text("*not* [x](y)")]],
    ["a closing star after a space stays literal", "*a *", [text("*a *")]],
    ["an opening star before a space stays literal", "* a*", [text("* a*")]],
    ["an unmatched star", "5 * 3", [text("5 * 3")]],
    ["an unmatched double star", "**open", [text("**open")]],
    ["an unmatched bracket", "[no close(x)", [text("[no close(x)")]],
    ["brackets without a target", "[just] words", [text("[just] words")]],
    ["an unknown double-brace name", "{{author}}", [text("{{author}}")]],
    ["an unclosed backtick", "a `b", [text("a `b")]],
    ["a trailing backslash", "end\\", [text("end\\")]],
  ])("%s", (_name, source, want) => {
    expect(parseInline(source)).toEqual(want);
  });
});

describe("blocks", () => {
  it.each<[string, string, Block[]]>([
    ["paragraph lines join with single spaces", "one\n  two\n\nthree", [
      { kind: "paragraph", runs: [text("one two")] },
      { kind: "paragraph", runs: [text("three")] },
    ]],
    ["a subheading with an anchor, one without, a deeper one", "### Sub {#sub}\n### Plain\n#### Deep", [
      { kind: "subheading", runs: [text("Sub")], anchor: "sub" },
      { kind: "subheading", runs: [text("Plain")] },
      { kind: "subheading", runs: [text("Deep")] },
    ]],
    ["a bullet list with a continued item", "- one\n  more\n* two", [
      { kind: "list", ordered: false, start: 1, items: [[text("one more")], [text("two")]] },
    ]],
    ["an ordered list keeps its start", "3. three\n4) four", [
      { kind: "list", ordered: true, start: 3, items: [[text("three")], [text("four")]] },
    ]],
    ["a list of another kind starts a new list", "- a\n1. b", [
      { kind: "list", ordered: false, start: 1, items: [[text("a")]] },
      { kind: "list", ordered: true, start: 1, items: [[text("b")]] },
    ]],
    ["a table with an escaped bar", "| Key | What |\n|---|:--:|\n| a \\| b | **c** |\n| d | e |\n\nafter", [
      {
        kind: "table",
        head: [[text("Key")], [text("What")]],
        rows: [
          [[text("a | b")], [{ kind: "strong", runs: [text("c")] }]],
          [[text("d")], [text("e")]],
        ],
      },
      { kind: "paragraph", runs: [text("after")] },
    ]],
    ["a bar line without its rule is a paragraph", "a | b\nc", [{ kind: "paragraph", runs: [text("a | b c")] }]],
    ["a code block keeps its lines", "  ```\n# not a heading\n  *x*\n```\nafter", [
      { kind: "code", text: "# not a heading\n  *x*" },
      { kind: "paragraph", runs: [text("after")] },
    ]],
    ["an unclosed code block runs to the end", "```\na\n\nb", [{ kind: "code", text: "a\n\nb" }]],
    ["a quote holds paragraphs and lists", "> note\n> - a\n> ## not a section", [
      {
        kind: "quote",
        blocks: [
          { kind: "paragraph", runs: [text("note")] },
          { kind: "list", ordered: false, start: 1, items: [[text("a")]] },
          { kind: "paragraph", runs: [text("## not a section")] },
        ],
      },
    ]],
    ["marker paragraphs", "{{draft}}\n\n{{keymap}}\n\n{{logs}}\n\n{{logs}} and text", [
      { kind: "draft" },
      { kind: "keymap" },
      { kind: "logs" },
      { kind: "paragraph", runs: [{ kind: "logs" }, text(" and text")] },
    ]],
  ])("%s", (_name, body, want) => {
    expect(blocksOf(body)).toEqual(want);
  });

  it("reads the title line, the intro and the sections; CR LF and CR are line ends", () => {
    const chapter = parseHelp("\r\n# Spotting {#spot}\r\nIntro\r\r## Modes {#modes}\rText\n## Sync point {#sync-point}\n### Moving it {#move}\n");
    expect(chapter).toEqual<HelpChapter>({
      id: "spot",
      title: "Spotting",
      intro: [{ kind: "paragraph", runs: [text("Intro")] }],
      sections: [
        { anchor: "modes", title: "Modes", blocks: [{ kind: "paragraph", runs: [text("Text")] }] },
        { anchor: "sync-point", title: "Sync point", blocks: [{ kind: "subheading", runs: [text("Moving it")], anchor: "move" }] },
      ],
    });
  });

  it("takes only the first non-blank line as the title line", () => {
    const chapter = parseHelp("Words first\n# Late {#late}");
    expect([chapter.id, chapter.title]).toEqual(["", ""]);
    expect(chapter.intro[1]).toEqual({ kind: "subheading", runs: [text("Late")], anchor: "late" });
  });

  it("never throws on odd input", () => {
    for (const odd of ["", "#", "##", "|", "|\n|-", "> ", "```", "1.", "- ", "[[[(((", "****", "{{", "\\"]) expect(() => parseHelp(odd)).not.toThrow();
  });
});

// A small set of chapters for addresses and the search.
const fixture: HelpChapter[] = [
  parseHelp("# Start {#start}\nWelcome to the door library.\n## Window {#window}\nThe results list."),
  parseHelp(
    "# Spotting {#spot}\nHow a sound gets into Pro Tools.\n## Modes {#modes}\nBy start, sync point or end.\n## Sync point {#sync-point}\nThe sync point is where the sound lines up with the picture; a door slam's peak, for example.\n### Moving it {#move}\nDrag it.",
  ),
  parseHelp("# Doors {#keyboard}\n## Ёлка {#keys}\nЕлка и ёж."),
];
const chapterOf = (id: string) => fixture.find((c) => c.id === id) ?? { id, title: id, intro: [], sections: [] };

describe("addresses", () => {
  it.each<[string, string, string | null, string | null]>([
    [TOPICS.syncPoint, "spot", "sync-point", "sync-point"],
    ["spot#move", "spot", "move", "sync-point"],
    ["spot", "spot", null, null],
    ["spot#nowhere", "spot", null, null],
    ["nosuch#modes", "start", null, null],
  ])("%s", (address, chapter, anchor, section) => {
    expect(resolveAddress(address, chapterOf)).toEqual({ chapter, anchor, section });
  });
});

describe("search", () => {
  it("lists title hits before body hits, each with its fragment", () => {
    const hits = searchHelp("  DOOR ", fixture);
    expect(hits.map((h) => h.address)).toEqual(["keyboard", "start", "spot#sync-point"]);
    expect(hits[0]).toMatchObject({ chapterTitle: "Doors", sectionTitle: null, before: "", match: "Door", after: "s" });
    expect(hits[2]).toMatchObject({
      chapterTitle: "Spotting",
      sectionTitle: "Sync point",
      before: "… sound lines up with the picture; a ",
      match: "door",
      after: " slam's peak, for example. Moving it…",
    });
  });

  it("cuts long context to 36 characters with an ellipsis", () => {
    const long = parseHelp(`# L {#l}\n${"a".repeat(50)}needle${"b".repeat(50)}`);
    const [hit] = searchHelp("needle", [long]);
    expect(hit.before).toBe(`…${"a".repeat(36)}`);
    expect(hit.after).toBe(`${"b".repeat(36)}…`);
  });

  it("reads ё as е, composed and decomposed alike, and stops at 30 hits", () => {
    expect(searchHelp("елк", fixture).map((h) => [h.address, h.match])).toEqual([["keyboard#keys", "Ёлк"]]);
    expect(searchHelp("ЁЖ", fixture).map((h) => h.match)).toEqual(["ёж"]);
    const decomposed = parseHelp("# Cafe\u0301 {#c}");
    expect(searchHelp("café", [decomposed]).map((h) => h.match)).toEqual(["Café"]);
    const many = Array.from({ length: 40 }, (_, i) => parseHelp(`# Door ${i} {#d${i}}`));
    expect(searchHelp("door", many)).toHaveLength(30);
    expect(searchHelp("   ", fixture)).toEqual([]);
  });
});
