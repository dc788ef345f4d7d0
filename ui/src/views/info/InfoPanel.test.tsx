import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../../transport/api";
import { setLanguage } from "../../i18n";
import { FakeBackend } from "../../sim/testing";
import { defaultSettings, emptyFilter, resetStore, useStore } from "../../store";
import type { Json, Settings } from "../../types";
import { TILE_SAVE_MS } from "./CoversTab";
import { InfoPanel } from "./InfoPanel";
import { COLLECTIONS_DELAY_MS } from "./SoundTab";

const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; ++i) await Promise.resolve();
};
let fake: FakeBackend;
const sent = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);

const sound = (id: number, extra: Record<string, Json> = {}): Json => ({
  id,
  name: `DOOR_${id}`,
  relPath: `Doors/DOOR_${id}.wav`,
  folder: "/tmp/loose",
  libraryId: 1,
  libraryName: "Foley Basics",
  props: { duration: 96000, sampleRate: 48000, bitDepth: 24, channels: 2, format: "wav" },
  metadata: { description: "door slam", tags: ["door", "wood"] },
  peakDb: -3.25,
  starred: false,
  ...extra,
});
const pick = (row: Json) => act(() => useStore.setState({ selectedId: (row as { id: number }).id, selectedRow: row }));

beforeEach(() => {
  resetStore();
  setLanguage("en");
  fake = new FakeBackend({ search: () => ({ rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] }), collections_of_file: () => [7] });
  useTransport(fake);
  useStore.setState({ collections: [{ id: 7, name: "Reel 7", color: "#6fcf6f" }] });
});
afterEach(() => {
  cleanup();
  useTransport(null);
  vi.useRealTimers();
});

describe("sound tab", () => {
  it("shows only the facts with a value, in their sections", () => {
    render(<InfoPanel width={300} />);
    expect(screen.getByText("No sound chosen")).toBeTruthy();
    pick(sound(3, { markers: [{ at: 72000, name: null }], metadata: { description: "door slam", catId: "DOORWood", category: "DOORS" } }));
    const facts = (section: string) =>
      [...document.querySelectorAll(`.side-${section} .fact`)].map((f) => [f.querySelector("dt")!.textContent, f.querySelector("dd")!.textContent]);
    expect(facts("sound")).toEqual([
      ["Format", "WAV"],
      ["Sample rate", "48k"],
      ["Bit depth", "24"],
      ["Channels", "stereo"],
      ["Duration", "0:02.0"],
      ["Peak", "−3.3 dB"],
    ]);
    expect(facts("text")).toEqual([["Description", "door slam"]]);
    expect(facts("ucs")).toEqual([
      ["CatID", "DOORWood"],
      ["Category", "DOORS"],
    ]);
    expect(facts("markers")).toEqual([["0:01.5", "—"]]);
    expect(document.querySelector(".side-ixml")).toBeNull();
    pick(sound(4, { props: null, error: "unreadable header" }));
    expect(document.querySelector(".side-sound .info-problem")?.textContent).toBe("unreadable header");
  });

  it("an outside sound shows no collections section and a disabled star", () => {
    render(<InfoPanel width={300} />);
    pick(sound(-2, { libraryId: -1, libraryName: "" }));
    expect(screen.getByText("A sound from outside the libraries")).toBeTruthy();
    const star = screen.getByRole("button", { name: "Star" }) as HTMLButtonElement;
    expect(star.disabled).toBe(true);
    expect(star.parentElement!.getAttribute("data-tip")).toBe("Only sounds in the libraries can be starred");
    expect(document.querySelector(".side-collections")).toBeNull();
    expect(document.querySelector(".info-outside")?.textContent).toBe("↧");
    const place = [...document.querySelectorAll(".side-place dd")].map((d) => d.textContent);
    expect(place).toEqual(["outside the libraries", "/tmp/loose/Doors/DOOR_-2.wav"]);
  });

  it("loads the collections once the selection has settled; a folded collections section loads nothing for later selections", async () => {
    vi.useFakeTimers();
    render(<InfoPanel width={300} />);
    pick(sound(1));
    await act(() => vi.advanceTimersByTimeAsync(COLLECTIONS_DELAY_MS - 10));
    pick(sound(2));
    await act(() => vi.advanceTimersByTimeAsync(COLLECTIONS_DELAY_MS));
    expect(sent("collections_of_file")).toEqual([{ fileId: 2 }]);
    expect(screen.getByText("Reel 7").closest("[data-drop-collection]")?.getAttribute("data-drop-collection")).toBe("7");

    fireEvent.click(screen.getByRole("button", { name: "Collections" }));
    pick(sound(3));
    pick(sound(4));
    await act(() => vi.advanceTimersByTimeAsync(COLLECTIONS_DELAY_MS * 4));
    expect(sent("collections_of_file")).toHaveLength(1);
    expect(s().settings.rightPanel.collapsed).toEqual(["collections"]);
  });

  it("asks nothing when there are no collections at all and says the sound is in none", async () => {
    vi.useFakeTimers();
    useStore.setState({ collections: [] });
    render(<InfoPanel width={300} />);
    pick(sound(1));
    await act(() => vi.advanceTimersByTimeAsync(COLLECTIONS_DELAY_MS * 2));
    expect(fake.count("collections_of_file")).toBe(0);
    expect(screen.getByText("The sound is in no collection")).toBeTruthy();
  });
});

describe("tags tab", () => {
  it("1,000 tags show 400 until the search narrows them; ё is read as е", async () => {
    const tags = Array.from({ length: 1000 }, (_, i) => ({ key: `tag${String(i).padStart(4, "0")}`, name: `Tag ${i}`, count: i }));
    tags[999] = { key: "еж", name: "Ёж", count: 1 };
    fake = new FakeBackend({ list_tags: () => tags, search: () => ({ rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] }) });
    useTransport(fake);
    render(<InfoPanel width={300} />);
    fireEvent.click(screen.getByRole("tab", { name: "Tags" }));
    expect(screen.getByText("Loading…")).toBeTruthy();
    await act(settle);
    expect(document.querySelectorAll(".tag")).toHaveLength(400);
    const search = screen.getByRole("searchbox", { name: "Search tags" });
    fireEvent.change(search, { target: { value: "TAG01" } });
    expect(document.querySelectorAll(".tag")).toHaveLength(100);
    fireEvent.change(search, { target: { value: "Ёж" } });
    expect([...document.querySelectorAll(".tag-name")].map((t) => t.textContent)).toEqual(["Ёж"]);
    fireEvent.click(screen.getByText("Ёж"));
    expect(s().filter.tags).toEqual(["еж"]);
    expect(screen.getByRole("tab", { name: /Tags/ }).querySelector(".tab-count")?.textContent).toBe("1");
  });
});

describe("covers tab", () => {
  it("tiles follow the fader, the size is saved once it rests, and reset clears the chosen covers", async () => {
    vi.useFakeTimers();
    useStore.setState({
      packCovers: [
        { id: 1, label: "Rain pack", count: 12 },
        { id: 2, label: "Wind pack", count: 3 },
      ],
      packCoverUrls: { 1: "/packs/1.webp" },
      filter: { ...emptyFilter(), covers: [2] },
    });
    render(<InfoPanel width={300} />);
    fireEvent.click(screen.getByRole("tab", { name: /Covers/ }));
    const tile = screen.getByRole("button", { name: "Cover: Wind pack" });
    expect([tile.getAttribute("aria-pressed"), tile.getAttribute("data-tip"), tile.textContent]).toEqual(["true", "Wind pack\nFiles: 3", "?3"]);
    const fader = screen.getByRole("slider", { name: "Cover size" });
    for (let i = 0; i < 3; ++i) fireEvent.keyDown(fader, { key: "ArrowRight" });
    expect(s().settings.coverTileSize).toBe(96);
    expect((document.querySelector(".cover-grid") as HTMLElement).style.gridTemplateColumns).toBe("repeat(auto-fill, minmax(96px, 1fr))");
    expect(fake.count("save_settings")).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(TILE_SAVE_MS));
    expect(sent("save_settings").map((a) => (a.settings as Settings).coverTileSize)).toEqual([96]);
    fireEvent.keyDown(fader, { key: "Home" });
    expect(s().settings.coverTileSize).toBe(defaultSettings().coverTileSize);
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(s().filter.covers).toEqual([]);
    expect((screen.getByRole("button", { name: "Reset" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
