import { describe, expect, it } from "vitest";
import { GestureReader, type WheelInput } from "./gestures";

// A stream of events 10 ms apart unless an event gives its own time.
function read(events: Array<Partial<WheelInput>>) {
  const reader = new GestureReader();
  let at = 1000;
  return events.map((e) => {
    at = e.timeStamp ?? at + 10;
    const g = reader.read({ deltaX: 0, deltaY: 0, ctrlKey: false, shiftKey: false, ...e, timeStamp: at });
    return g && [g.kind, g.delta, g.device];
  });
}

describe("reading the wheel", () => {
  it("keeps wheel speeds for deltas of 4, 8 and 12", () => {
    expect(read([{ deltaY: 4 }, { deltaY: 8 }, { deltaY: 12 }])).toEqual([
      ["zoom", 4, "wheel"],
      ["zoom", 8, "wheel"],
      ["zoom", 12, "wheel"],
    ]);
  });

  it("switches the gesture to trackpad speeds at a delta of 2.5, until the gesture ends", () => {
    expect(read([{ deltaY: 4 }, { deltaY: 8 }, { deltaY: 2.5 }, { deltaY: 12 }, { deltaY: 12, timeStamp: 1300 }])).toEqual([
      ["zoom", 4, "wheel"],
      ["zoom", 8, "wheel"],
      ["zoom", 2.5, "trackpad"],
      ["zoom", 12, "trackpad"],
      ["zoom", 12, "wheel"],
    ]);
  });

  it.each([
    [6, "trackpad"],
    [4, "wheel"],
    [100, "wheel"],
    [100.5, "wheel"],
  ])("a first delta of %f reads as a %s", (deltaY, device) => {
    expect(read([{ deltaY }])[0]?.[2]).toBe(device);
  });

  it("zooms by a pinch and pans by the larger delta with shift", () => {
    expect(read([{ deltaY: -3, ctrlKey: true }, { deltaY: 8, deltaX: -12, shiftKey: true, timeStamp: 2000 }])).toEqual([
      ["zoom", -3, "pinch"],
      ["pan", -12, "wheel"],
    ]);
  });

  it("holds small deltas until 4 px lock an axis, then follows it", () => {
    expect(read([{ deltaX: 1, deltaY: 0.5 }, { deltaX: 1, deltaY: 0.5 }, { deltaX: 1.5, deltaY: 0.5 }, { deltaX: 2, deltaY: 1 }])).toEqual([
      null,
      null,
      ["pan", 3.5, "trackpad"],
      ["pan", 2, "trackpad"],
    ]);
  });

  it("switches the axis once the other path passes 24 px and three times the locked one", () => {
    // Paths after each event, x then y: 8/0, 6.4/12, 5.1/21.6, 4.1/29.3.
    expect(read([{ deltaX: 8 }, { deltaY: 12 }, { deltaY: 12 }, { deltaY: 12 }, { deltaY: 12 }])).toEqual([
      ["pan", 8, "wheel"],
      null,
      null,
      ["zoom", 12, "wheel"],
      ["zoom", 12, "wheel"],
    ]);
  });
});
