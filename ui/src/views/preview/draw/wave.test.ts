import { describe, expect, it } from "vitest";
import type { Layer } from "./layers";
import { pictureServes } from "./wave";

// A layer of 1000 columns over 100 000 samples: 100 samples a column.
const layer = (curve = false) => ({ from: 0, to: 100_000, columns: 1000, curve }) as unknown as Layer;
// A view of 800 pixels whose samples per pixel make the layer's ratio r.
const viewAt = (r: number) => ({ from: 0, to: (100 / r) * 800, width: 800 });

describe("whether a layer's picture serves a view", () => {
  it.each([
    // ratio, at rest, while moving
    [0.2, false, false],
    [0.3, false, true],
    [0.5, true, true],
    [2, true, true],
    [3, false, true],
    [4, false, true],
    [5, false, false],
  ])("at a ratio of %f: %s at rest, %s while the view moves", (r, rest, moving) => {
    expect(pictureServes(layer(), viewAt(r))).toBe(rest);
    expect(pictureServes(layer(), viewAt(r), true)).toBe(moving);
  });

  it("serves a line of samples whenever it is stretched, moving or not", () => {
    for (const moving of [false, true]) {
      expect(pictureServes(layer(true), viewAt(40), moving)).toBe(true);
      expect(pictureServes(layer(true), viewAt(0.2), moving)).toBe(false);
    }
  });
});
