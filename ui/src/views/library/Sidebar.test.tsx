import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useTransport } from "../../transport/api";
import { setLanguage } from "../../i18n";
import { FakeBackend } from "../../sim/testing";
import { defaultSettings, emptyFilter, pageSignals, resetStore, useStore } from "../../store";
import type { FilterSet, Json, Settings } from "../../types";
import { closeMenu, ContextMenuHost } from "../shell/ContextMenu";
import { Layout } from "../shell/Layout";
import { DropOverlay } from "./External";
import { Sidebar } from "./Sidebar";

const s = () => useStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; ++i) await new Promise((r) => setTimeout(r, 0));
};
const empty = { rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] };
let fake: FakeBackend;
const sent = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);

const libraries = [
  { id: 1, name: "Foley Basics", rootPath: "/d/Foley", fileCount: 12, brokenCount: 2, offline: false, cover: {} },
  { id: 2, name: "Nature", rootPath: "/d/Nature", fileCount: 5, brokenCount: 0, offline: true, cover: {} },
];

beforeEach(() => {
  resetStore();
  setLanguage("en");
  fake = new FakeBackend({
    search: () => empty,
    list_folders: () => [{ path: "Doors/Wood", fileCount: 3 }],
    list_collections: () => [],
    list_external: () => [],
  });
  useTransport(fake);
  useStore.setState({ libraries, mock: false });
});
afterEach(() => {
  act(() => closeMenu());
  cleanup();
  useTransport(null);
});

const show = () =>
  render(
    <>
      <Sidebar width={248} />
      <ContextMenuHost />
    </>,
  );

describe("libraries", () => {
  it("clicking the only chosen library clears the library and folder filters; Control-click adds a second", async () => {
    useStore.setState({ filter: { ...emptyFilter(), libraries: [1], folders: ["Doors"] } });
    show();
    const foley = screen.getByRole("button", { name: "Foley Basics" });
    const nature = screen.getByRole("button", { name: "Nature" });
    expect(foley.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(foley);
    await act(settle);
    expect([s().filter.libraries, s().filter.folders]).toEqual([[], []]);
    fireEvent.click(foley);
    fireEvent.click(nature, { ctrlKey: true });
    await act(settle);
    expect(s().filter.libraries).toEqual([1, 2]);
    expect(sent("list_folders")).toEqual([{ libraryIds: [] }, { libraryIds: [1] }, { libraryIds: [1, 2] }]);
    const searched = sent("search").map((a) => (a.request as { filter: FilterSet }).filter.libraries);
    expect(searched).toEqual([[], [1], [1, 2]]);
    expect(screen.getByText("in the chosen libraries: 2")).toBeTruthy();
    expect(screen.getByRole("treeitem", { name: /Doors/ }).getAttribute("aria-expanded")).toBe("false");
  });

  it("tells files, unreadable files, offline and the menu in the tip; the menu follows the library's state", () => {
    useStore.setState({ scan: { rootPath: "/d/Other", phase: "walk", count: 0, totalEstimate: 0 } });
    show();
    const nature = screen.getByRole("button", { name: "Nature" });
    expect(screen.getByRole("button", { name: "Foley Basics" }).getAttribute("data-tip")).toBe(
      "Foley Basics\nFiles: 12\nUnreadable files: 2\nRight-click for library actions",
    );
    expect(nature.getAttribute("data-tip")).toBe("Nature\nFiles: 5\nThe disk is not connected\nRight-click for library actions");
    fireEvent.contextMenu(nature, { clientX: 5, clientY: 5 });
    const disabled = screen.getAllByRole("menuitem").filter((m) => m.getAttribute("aria-disabled") === "true");
    // Offline: no reveal; no chosen cover: no automatic one; a scan runs: no removal.
    expect(disabled.map((m) => m.textContent)).toEqual(["Show in the file manager", "Automatic cover", "Remove from libraries…"]);
  });

  it("offers no reveal where the desktop has no file manager", () => {
    useStore.setState({ backend: { ipcVersion: 21, startupNotices: [], desktop: { soundSettings: true, fileManager: false } } as never });
    show();
    fireEvent.contextMenu(screen.getByRole("button", { name: "Foley Basics" }), { clientX: 5, clientY: 5 });
    const items = screen.getAllByRole("menuitem").map((m) => m.textContent);
    expect(items).toContain("Rescan");
    expect(items).not.toContain("Show in the file manager");
  });

  it("the rename dialog starts on the name, saves only a changed trimmed name and never a blank one", async () => {
    const lists = ["list_collections", "list_saved_searches", "list_quick_filters", "list_pack_covers", "list_folders"];
    fake = new FakeBackend({
      ...Object.fromEntries(lists.map((n) => [n, () => []])),
      search: () => empty,
      rename_library: () => null,
      list_libraries: () => libraries,
    });
    useTransport(fake);
    show();
    const rename = async (typed: string, how: "enter" | "button") => {
      fireEvent.contextMenu(screen.getByRole("button", { name: "Foley Basics" }), { clientX: 5, clientY: 5 });
      fireEvent.click(screen.getByRole("menuitem", { name: "Rename…" }));
      const field = screen.getByRole("dialog").querySelector("input")!;
      expect([field.value, field.selectionStart, field.selectionEnd]).toEqual(["Foley Basics", 0, 12]);
      fireEvent.change(field, { target: { value: typed } });
      const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
      if (typed.trim() === "") {
        expect(save.disabled).toBe(true);
        fireEvent.keyDown(field, { key: "Escape" });
      } else if (how === "enter") fireEvent.keyDown(field, { key: "Enter" });
      else fireEvent.click(save);
      await act(settle);
      expect(screen.queryByRole("dialog")).toBeNull();
    };
    await rename("  Foley Basics ", "enter");
    await rename("   ", "button");
    await rename(" Foley Pro ", "button");
    expect(sent("rename_library")).toEqual([{ id: 1, name: "Foley Pro" }]);
  });
});

describe("sections", () => {
  it("a header folds its section and keeps the folded ids in the left panel's settings", async () => {
    show();
    const header = screen.getByRole("button", { name: "Collections" });
    expect(screen.getByText("No collections yet")).toBeTruthy();
    fireEvent.click(header);
    expect(screen.queryByText("No collections yet")).toBeNull();
    expect(header.getAttribute("aria-expanded")).toBe("false");
    await act(settle);
    const saved = sent("save_settings").at(-1)?.settings as Settings;
    expect(saved.leftPanel.collapsed).toEqual(["collections"]);
    fireEvent.click(header);
    expect(s().settings.leftPanel.collapsed).toEqual([]);
  });

  it("collections form a tree of drop targets that opens under its parent; a click sets and unsets the filter", async () => {
    useStore.setState({
      collections: [
        { id: 3, name: "Reel 3", parentId: null, order: 1, itemCount: 2, note: "mix", category: "Film" },
        { id: 4, name: "Night", parentId: 3, order: 0, itemCount: 1 },
        { id: 5, name: "Doors", parentId: null, order: 0, itemCount: 0, color: "#ff6fae" },
      ],
    });
    show();
    const rows = () => [...document.querySelectorAll(".collection-row")].map((r) => [r.getAttribute("data-drop-collection"), r.textContent]);
    expect(rows()).toEqual([
      ["5", "Doors0"],
      ["3", "▸Reel 32"],
    ]);
    expect(document.querySelector('[data-drop-collection="3"]')!.getAttribute("data-tip")).toBe("Reel 3\nFilm\nmix");
    fireEvent.click(document.querySelector('[data-drop-collection="3"] .chevron')!);
    expect(rows().map(([id]) => id)).toEqual(["5", "3", "4"]);
    fireEvent.click(screen.getByText("Night"));
    fireEvent.click(screen.getByText("Night"));
    await act(settle);
    expect(sent("search").map((a) => (a.request as { filter: FilterSet }).filter.collections)).toEqual([[4], []]);
  });

  it("saved searches: chosen ones are chips with their initial emphasised; unpick all shows from two", async () => {
    useStore.setState({
      savedSearches: [
        { id: 1, name: "rain", filter: emptyFilter("rain") as unknown as Json },
        { id: 2, name: "9 mm", filter: emptyFilter("shot") as unknown as Json },
      ],
      filter: { ...emptyFilter(), savedSearches: [1] },
    });
    show();
    expect([...document.querySelectorAll(".chip-initial")].map((c) => c.textContent)).toEqual(["R"]);
    expect(screen.queryByRole("button", { name: "Unpick all" })).toBeNull();
    fireEvent.click(screen.getByText("9 mm"));
    expect([...document.querySelectorAll(".chip-initial")].map((c) => c.textContent)).toEqual(["R", "9"]);
    fireEvent.click(screen.getByRole("button", { name: "Unpick all" }));
    expect(s().filter.savedSearches).toEqual([]);
  });
});

describe("collection dialog", () => {
  // It used to live in the sidebar, so the row menu's "new collection" did nothing while the
  // left panel was hidden.
  it("the row menu's new collection opens it with the sound with the left panel hidden; a colour follows the creation", async () => {
    const made = { id: 8, name: "Doors", parentId: null, order: 0, itemCount: 0 };
    fake = new FakeBackend({
      search: () => empty,
      create_collection: () => made,
      update_collection: () => null,
      add_to_collection: () => 1,
      list_collections: () => [made],
    });
    useTransport(fake);
    useStore.setState({ settings: { ...defaultSettings(), leftPanel: { ...defaultSettings().leftPanel, visible: false } } });
    render(<Layout />);
    expect(document.querySelector(".area-sidebar")).toBeNull();
    act(() => {
      pageSignals.dispatchEvent(new CustomEvent("new-collection", { detail: 5 }));
    });
    const dialog = screen.getByRole("dialog", { name: "New collection" });
    expect(dialog.textContent).toContain("The chosen sounds go into it at once");
    fireEvent.click(screen.getByRole("radio", { name: "#a970ff" }));
    const name = dialog.querySelector("input")!;
    fireEvent.change(name, { target: { value: "Doors" } });
    fireEvent.keyDown(name, { key: "Enter" });
    await act(settle);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(sent("create_collection")).toEqual([{ name: "Doors", parentId: null, note: null }]);
    expect(sent("update_collection")).toEqual([{ id: 8, name: "Doors", note: null, category: null, color: "#a970ff" }]);
    expect(sent("add_to_collection")).toEqual([{ id: 8, fileIds: [5] }]);
    expect(s().notifications.at(-1)?.text).toBe("In collection “Doors”: +1");
  });
});

describe("dropped files", () => {
  it("open as outside files", async () => {
    fake = new FakeBackend({ search: () => empty, open_external: () => ({ files: [], problems: [] }), list_external: () => [] });
    useTransport(fake);
    render(<DropOverlay />);
    await act(settle);
    act(() => fake.drop(["/tmp/a.wav", "/tmp/b.wav"]));
    await act(settle);
    expect(sent("open_external")).toEqual([{ paths: ["/tmp/a.wav", "/tmp/b.wav"] }]);
  });
});
