import { describe, expect, it } from "vitest";
import { abbreviation, folderTree, nameHue, type FolderNode } from "./names";

describe("abbreviation", () => {
  it.each([
    ["", "—"],
    ["  _ - ", "—"],
    ["ambience", "AM"],
    ["ёлка", "ЁЛ"],
    ["Foley Basics Vol", "FBV"],
    ["City Car Traffic Night", "CCT"],
    ["boom_library-doors", "BLD"],
    ["sfx__hits", "SH"],
  ])("%j gives %j", (name, want) => expect(abbreviation(name)).toBe(want));
});

describe("name hue", () => {
  // Expected values worked out apart from this code from the hash's definition (offset 2166136261, prime
  // 16777619, code points of the NFC form, modulo 360).
  it.each([
    ["Foley Basics", 19],
    ["Городской шум", 207],
    ["Ночной музей", 183],
  ])("%j has hue %i", (name, hue) => expect(nameHue(name)).toBe(hue));

  it("a decomposed й gives the composed one's hue", () => {
    const decomposed = "Ночной музе\u0438\u0306";
    expect(decomposed).not.toBe("Ночной музей");
    expect(nameHue(decomposed)).toBe(nameHue("Ночной музей"));
  });
});

describe("folder tree", () => {
  const shape = (nodes: FolderNode[]): unknown[] => nodes.map((n) => [n.name, n.fileCount, ...(n.children.length ? [shape(n.children)] : [])]);

  it("one three-level path builds a node for each level", () => {
    const tree = folderTree([{ path: "Doors/Wood/Creaks", fileCount: 7 }]);
    expect(shape(tree)).toEqual([["Doors", null, [["Wood", null, [["Creaks", 7]]]]]]);
    expect(tree[0].children[0].children[0].path).toBe("Doors/Wood/Creaks");
  });

  it("orders each level by name ignoring case and accents, and keeps a listed parent's count", () => {
    const tree = folderTree([
      { path: "rain", fileCount: 1 },
      { path: "Éclats", fileCount: 2 },
      { path: "Doors/metal", fileCount: 3 },
      { path: "Doors", fileCount: 9 },
      { path: "Doors/Glass", fileCount: 4 },
    ]);
    expect(shape(tree)).toEqual([["Doors", 9, [["Glass", 4], ["metal", 3]]], ["Éclats", 2], ["rain", 1]]);
  });
});
