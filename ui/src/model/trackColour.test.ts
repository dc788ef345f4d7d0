import { describe, expect, it } from "vitest";
import { trackPill } from "./trackColour";

describe("track pill", () => {
  it.each([
    // Its contrast with white is already above 4.5, so the colour stays as it is.
    ["eight digits with alpha FF", "FF2A2A2A", { background: "rgb(42, 42, 42)", color: "#ffffff" }],
    ["a hash and six digits", "#2a2a2a", { background: "rgb(42, 42, 42)", color: "#ffffff" }],
    ["a light colour", "#f0e68c", { background: "rgb(240, 230, 140)", color: "#0b0d10" }],
  ])("%s", (_what, colour, want) => {
    expect(trackPill(colour)).toEqual(want);
  });

  it("lightens a grey whose contrast with dark text falls just short", () => {
    // Dark text reads 4.47 on #797979 and wins over white; one step toward white brings it above 4.5.
    expect(trackPill("#797979")).toEqual({ background: "rgb(132, 132, 132)", color: "#0b0d10" });
  });

  it("darkens a grey whose contrast with white falls just short", () => {
    // White reads 4.48 on #777777, dark text less: one step of 0.92 brings white above 4.5.
    expect(trackPill("#777777")).toEqual({ background: "rgb(109, 109, 109)", color: "#ffffff" });
  });

  it.each([null, "", "#fff", "12345", "1234567", "#GG0000", "123456789", "##123456"])("gives no colouring for %j", (colour) => {
    expect(trackPill(colour)).toBeNull();
  });
});
