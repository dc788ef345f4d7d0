import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../../transport/api";
import { setLanguage } from "../../i18n";
import { FakeBackend } from "../../sim/testing";
import { emptyFilter, resetStore, useStore } from "../../store";
import type { FilterSet, Json } from "../../types";
import { QuickFilterBar } from "./QuickFilterBar";

const settle = async () => {
  for (let i = 0; i < 5; ++i) await Promise.resolve();
};
let fake: FakeBackend;
const searched = () => fake.calls.filter((c) => c.name === "search").map((c) => (c.args.request as { filter: FilterSet }).filter);
const pressed = (name: string | RegExp) => screen.getByRole("button", { name }).getAttribute("aria-pressed");

beforeEach(() => {
  resetStore();
  setLanguage("en");
  fake = new FakeBackend({ search: () => ({ rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] }) });
  useTransport(fake);
  useStore.setState({
    quickFilters: [
      { id: 4, label: "Doors", filter: emptyFilter("door -metal"), order: 0 },
      { id: 9, label: "Foley", filter: { ...emptyFilter(), libraries: [1] }, order: 1 },
    ] as unknown as Json[],
  });
});
afterEach(() => {
  cleanup();
  useTransport(null);
});

describe("quick filter bar", () => {
  it("shows one toggle per quick filter, labelled, with its query as the tip", () => {
    render(<QuickFilterBar />);
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["Doors", "Foley", "★", "No clipping"]);
    expect(buttons[0].getAttribute("data-tip")).toBe("Query: door -metal");
    expect(buttons[1].getAttribute("data-tip")).toBe("Query: ");
    act(() => setLanguage("ru"));
    expect(screen.getByRole("button", { name: "Doors" }).getAttribute("data-tip")).toBe("Запрос: door -metal");
  });

  it("a toggle adds its id to the filter and searches once; a second removes it and searches again", async () => {
    useStore.setState({ filter: { ...emptyFilter(), quickFilters: [9] } });
    render(<QuickFilterBar />);
    expect([pressed("Doors"), pressed("Foley")]).toEqual(["false", "true"]);
    fireEvent.click(screen.getByRole("button", { name: "Doors" }));
    await settle();
    expect(useStore.getState().filter.quickFilters).toEqual([9, 4]);
    expect(searched().map((f) => f.quickFilters)).toEqual([[9, 4]]);
    expect(pressed("Doors")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Foley" }));
    await settle();
    expect(searched().map((f) => f.quickFilters)).toEqual([[9, 4], [4]]);
    expect([pressed("Doors"), pressed("Foley")]).toEqual(["true", "false"]);
  });

  it.each([
    ["Starred", "starred", "Only starred sounds"],
    ["No clipping", "noClipping", "Hide sounds that clip"],
  ] as const)("the %s toggle sets filter.%s, shows it pressed and searches each time", async (name, key, tip) => {
    render(<QuickFilterBar />);
    const button = () => screen.getByRole("button", { name });
    expect(button().getAttribute("data-tip")).toBe(tip);
    fireEvent.click(button());
    await settle();
    expect(useStore.getState().filter[key]).toBe(true);
    expect(button().getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(button());
    await settle();
    expect(useStore.getState().filter[key]).toBe(false);
    expect(button().getAttribute("aria-pressed")).toBe("false");
    expect(searched().map((f) => f[key])).toEqual([true, false]);
    expect(searched().every((f) => f.quickFilters.length === 0)).toBe(true);
  });
});
