import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { clampPanelWidth, fitPanels, togglePanelState, type PanelState } from "../../model/panels";
import { collectionTree } from "../../model/rows";
import { cellText, COLUMNS, mergeColumns, moveColumn } from "./columns";
import { queryPieces } from "./query";

const panel = (width: number, visible = true, keep?: boolean): PanelState => ({ visible, width, collapsed: [], keep });

describe("fitPanels and togglePanel", () => {
  it.each([
    ["1000 px hides the right panel", 1000, panel(248), panel(300), { left: true, right: false }],
    ["wide enough keeps both", 1100, panel(248), panel(300), { left: true, right: true }],
    ["too narrow for either", 600, panel(248), panel(300), { left: false, right: false }],
    ["a kept right panel makes the left give way", 1000, panel(248), panel(300, true, true), { left: false, right: true }],
    ["an unknown width hides nothing", 0, panel(248), panel(300), { left: true, right: true }],
    ["hidden panels stay hidden", 2000, panel(248, false), panel(300), { left: false, right: true }],
  ])("%s", (_name, width, left, right, shown) => {
    expect(fitPanels(width, left, right)).toEqual(shown);
  });

  it("showing the hidden right panel at 1000 px keeps it and hides the left", () => {
    const next = togglePanelState("right", 1000, panel(248), panel(300));
    expect(next.right).toMatchObject({ visible: true, keep: true });
    expect(fitPanels(1000, next.left, next.right)).toEqual({ left: false, right: true });
    const again = togglePanelState("right", 1000, next.left, next.right);
    expect(again.right).toMatchObject({ visible: false, keep: false });
    expect(fitPanels(1000, again.left, again.right)).toEqual({ left: true, right: false });
  });

  it("a panel shown where it fits is not kept", () => {
    expect(togglePanelState("left", 1400, panel(248, false), panel(300)).left).toMatchObject({ visible: true, keep: false });
  });

  it.each([
    [700, 560],
    [100, 180],
    [250.6, 251],
  ])("a width of %s is stored as %s", (width, stored) => expect(clampPanelWidth(width)).toBe(stored));
});

describe("mergeColumns", () => {
  const keys = (l: { key: string }[]) => l.map((c) => c.key);

  it("with nothing stored gives the defaults in order", () => {
    const merged = mergeColumns([]);
    expect(keys(merged)).toEqual(COLUMNS.map((c) => c.key));
    expect(merged.filter((c) => c.visible).map((c) => c.key)).toEqual(["star", "name", "duration", "sampleRate", "channels", "library", "description"]);
  });

  it("drops unknown and repeated keys, raises widths to the minimum and keeps the name visible", () => {
    const merged = mergeColumns([
      { key: "library", visible: false, width: 10 },
      { key: "bogus", visible: true, width: 100 },
      { key: "name", visible: false, width: 500 },
      { key: "library", visible: true, width: 300 },
      "junk",
      { key: "duration", visible: true },
    ]);
    const at = (key: string) => merged.find((c) => c.key === key);
    expect(at("library")).toEqual({ key: "library", visible: false, width: 90 });
    expect(at("name")).toEqual({ key: "name", visible: true, width: 500 });
    expect(at("duration")).toEqual({ key: "duration", visible: true, width: 104 });
    // Missing columns follow the stored column before them in the default order: the star has
    // none and goes first; category, added, peak and format follow the library, and the
    // description follows the format put back before it.
    expect(keys(merged)).toEqual([
      "star",
      "library",
      "category",
      "added",
      "peak",
      "format",
      "description",
      "name",
      "duration",
      "sampleRate",
      "bitDepth",
      "channels",
    ]);
  });

  it("inserts a missing column after the stored column that precedes it in the default order", () => {
    const stored = mergeColumns([]).filter((c) => c.key !== "peak" && c.key !== "star");
    const moved = moveColumn(stored, "added", "name");
    const merged = mergeColumns(moved);
    expect(keys(merged)).toEqual([
      "star",
      "added",
      "peak",
      "name",
      "duration",
      "sampleRate",
      "bitDepth",
      "channels",
      "library",
      "category",
      "format",
      "description",
    ]);
    expect(merged.find((c) => c.key === "peak")).toEqual({ key: "peak", visible: false, width: 64 });
  });

  it("moves a column before another or to the end", () => {
    const l = mergeColumns([]);
    expect(keys(moveColumn(l, "description", "star")).slice(0, 2)).toEqual(["description", "star"]);
    expect(keys(moveColumn(l, "star", null)).at(-1)).toBe("star");
  });
});

describe("cell texts", () => {
  beforeEach(() => setLanguage("en"));
  afterEach(() => setLanguage("ru"));
  const t = (k: string) => `<${k}>`;
  const row = {
    name: "DOOR",
    props: { duration: 48000 * 3723.45, sampleRate: 44100, bitDepth: 0, channels: 2, format: "" },
    metadata: { description: "", category: "Doors", subcategory: "Wood" },
    peakDb: -3.25,
    ext: "wav",
    addedAt: Date.UTC(2026, 0, 5, 12) / 1000,
  };
  it.each([
    ["duration", { ...row, props: { ...row.props, sampleRate: 48000 } }, "1:02:03.5"],
    ["duration", { ...row, props: { ...row.props, duration: 48000 * 75.04, sampleRate: 48000 } }, "1:15.0"],
    ["sampleRate", row, "44.1k"],
    ["sampleRate", { ...row, props: { ...row.props, sampleRate: 96000 } }, "96k"],
    ["bitDepth", row, "—"],
    ["channels", row, "<table.stereo>"],
    ["channels", { ...row, props: { ...row.props, channels: 6 } }, "6"],
    ["category", row, "Doors · Wood"],
    ["peak", row, "−3.3 dB"],
    ["peak", { ...row, peakDb: 0.4 }, "0 dB"],
    ["peak", { ...row, peakDb: null }, "—"],
    ["format", row, "WAV"],
    ["description", row, "—"],
    ["library", row, "—"],
    ["added", row, "2026-01-05"],
  ])("%s of %#", (key, r, text) => expect(cellText(key, r as never, t)).toBe(text));

  // Russian rows read "44.1k" and "dB" beside the panel's "0:01,4" and "дБ".
  it.each([
    ["duration", { ...row, props: { ...row.props, duration: 48000 * 75.04, sampleRate: 48000 } }, "1:15,0"],
    ["sampleRate", row, "44,1k"],
    ["peak", row, "−3,3 дБ"],
    ["peak", { ...row, peakDb: 0.4 }, "0 дБ"],
  ])("%s of %# in Russian", (key, r, text) => {
    setLanguage("ru");
    expect(cellText(key, r as never, t)).toBe(text);
  });
});

describe("query highlighting", () => {
  it.each([
    ['-"metal door" wood', [["excluded", '-"metal door"'], ["space", " "], ["plain", "wood"]]],
    ['"metal door" -wood', [["phrase", '"metal door"'], ["space", " "], ["excluded", "-wood"]]],
    ["door  -a -b", [["plain", "door"], ["space", "  "], ["excluded", "-a"], ["space", " "], ["excluded", "-b"]]],
    ['--"open', [["excluded", '--"open']]],
    ["a b", [["plain", "a"], ["space", " "], ["plain", "b"]]],
  ])("%s", (query, pieces) => {
    expect(queryPieces(query as string).map((p) => [p.kind, p.text])).toEqual(pieces);
    expect(queryPieces(query as string).map((p) => p.text).join("")).toBe(query);
  });
});

describe("collection tree", () => {
  it("puts children under their parent, each level by order then by name ignoring case", () => {
    const tree = collectionTree([
      { id: 1, name: "b", order: 0, parentId: null },
      { id: 2, name: "A", order: 0, parentId: null },
      { id: 3, name: "child", order: 0, parentId: 1 },
      { id: 4, name: "first", order: -1, parentId: null },
      { id: 5, name: "orphan", order: 9, parentId: 77 },
    ]);
    expect(tree.map((c) => `${c.depth}:${c.name}`)).toEqual(["0:first", "0:A", "0:b", "1:child", "0:orphan"]);
  });
});
