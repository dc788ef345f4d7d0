import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MESSAGE_CLEAR_MS, resetStore, useStore } from "./index";

const s = () => useStore.getState();

describe("notifications", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetStore();
  });
  afterEach(() => vi.useRealTimers());

  it("folds equal repeats into one with a count, and a different text breaks the fold", () => {
    for (let i = 0; i < 5; ++i) s().notify("диск занят", "warn");
    expect(s().notifications).toHaveLength(1);
    expect(s().notifications[0]).toMatchObject({ id: 1, text: "диск занят", severity: "warn", count: 5 });
    expect(s().message?.count).toBe(5);

    s().notify("другое", "warn");
    s().notify("диск занят", "warn");
    expect(s().notifications.map((n) => [n.text, n.count])).toEqual([
      ["диск занят", 5],
      ["другое", 1],
      ["диск занят", 1],
    ]);
  });

  it("does not fold the same text with another severity", () => {
    s().notify("x", "warn");
    s().notify("x", "error");
    expect(s().notifications.map((n) => n.severity)).toEqual(["warn", "error"]);
  });

  it("keeps the fold's stamp and action current", () => {
    vi.setSystemTime(1000);
    s().notify("x");
    const run = () => {};
    vi.setSystemTime(5000);
    s().notify("x", "info", { label: "go", run });
    expect(s().notifications[0]).toMatchObject({ stamp: 5000, count: 2, action: { label: "go", run } });
  });

  it("keeps the last 30 with ids counting on", () => {
    for (let i = 1; i <= 35; ++i) s().notify(`n${i}`);
    expect(s().notifications).toHaveLength(30);
    expect(s().notifications[0]).toMatchObject({ id: 6, text: "n6" });
    expect(s().message).toMatchObject({ id: 35, text: "n35" });
  });

  it.each([
    ["info", true],
    ["success", true],
    ["warn", true],
    ["error", false],
  ] as const)("a %s message clears itself after 6000 ms: %s", (severity, clears) => {
    s().notify("m", severity);
    vi.advanceTimersByTime(MESSAGE_CLEAR_MS - 1);
    expect(s().message).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(s().message === null).toBe(clears);
    expect(s().notifications).toHaveLength(1);
  });

  it("restarts the clear timer on each message and never lets an old timer clear an error", () => {
    s().notify("a", "info");
    vi.advanceTimersByTime(4000);
    s().notify("b", "info");
    vi.advanceTimersByTime(4000);
    expect(s().message?.text).toBe("b");
    s().notify("c", "error");
    vi.advanceTimersByTime(60_000);
    expect(s().message?.text).toBe("c");
  });

  it("clearMessage clears with no id or the shown id only", () => {
    s().notify("a", "error");
    const id = s().message!.id;
    s().clearMessage(id + 1);
    expect(s().message).not.toBeNull();
    s().clearMessage(id);
    expect(s().message).toBeNull();
    s().notify("b", "error");
    s().clearMessage();
    expect(s().message).toBeNull();
  });
});
