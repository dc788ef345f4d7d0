// The help viewer over fixture chapters: opening at a topic, links and Back, the search with
// its keys, Escape, the log tools, the version and the "?" buttons.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../../transport/api";
import { FakeBackend } from "../../sim/testing";
import { resetStore, useStore } from "../../store";
import { HelpButton, HelpHost, linkKind } from "./HelpViewer";
import { parseHelp, type HelpChapter } from "./parse";

vi.mock("./content", async () => {
  const { CHAPTER_IDS } = await import("./chapters");
  const texts: Record<string, string> = {
    start: [
      "# Start {#start}",
      "Read about [global keys](help:keyboard#global), [the site](https://example.org/), [mail](mailto:team@example.org),",
      "[a file](ftp://example.org/x) and [a form](mailto:a@b.c?subject=x).",
      "## Window {#window}",
      "The window has doors.",
    ].join("\n"),
    spot: "# Spotting {#spot}\n## Modes {#modes}\nModes.\n## Sync point {#sync-point}\nThe sync point.",
    keyboard: "# Keys {#keyboard}\n## Window keys {#keys}\n{{keymap}}\n## Global {#global}\nGlobal doors.",
    about: "# About {#about}\n## Product {#product}\nVersion {{version}}.\n## Support {#support}\n{{draft}}\n\n{{logs}}",
  };
  const cache = new Map<string, HelpChapter>();
  const chapterOf = (_language: string, id: string): HelpChapter => {
    if (!cache.has(id)) cache.set(id, id in texts ? parseHelp(texts[id]) : { id, title: id, intro: [], sections: [] });
    return cache.get(id)!;
  };
  return { chapterOf, chaptersOf: (language: string) => CHAPTER_IDS.map((id) => chapterOf(language, id)) };
});

let fake: FakeBackend;
beforeEach(() => {
  resetStore();
  fake = new FakeBackend({ copy_log: () => 12, open_url: () => null, open_logs_folder: () => null });
  useTransport(fake);
  useStore.setState({
    backend: { appVersion: "1.2.3", buildCommit: "abc1234", ptslSdk: null, ipcVersion: 21, mock: false, startupError: null, startupNotices: [] },
  });
});
afterEach(() => {
  cleanup();
  useTransport(null);
});

const open = (address: string) => act(() => useStore.getState().openHelp(address));
const shownChapter = () => document.querySelector<HTMLElement>(".help-chapter")?.dataset.chapter;
const currentSection = () => document.querySelector(".help-menu-section.current")?.textContent ?? null;
const back = () => screen.getByRole("button", { name: /Назад/ });

describe("help viewer", () => {
  it("a topic's button opens its chapter at its section", () => {
    render(
      <>
        <HelpButton topic="syncPoint" label="Sync" />
        <HelpHost />
      </>,
    );
    const button = screen.getByRole("button", { name: "Справка: Sync" });
    expect(button.getAttribute("data-tip")).toBe("Справка: Sync");
    fireEvent.click(button);
    expect(useStore.getState().helpAnchor).toBe("spot#sync-point");
    expect(shownChapter()).toBe("spot");
    expect(currentSection()).toBe("Sync point");
  });

  it("a link pushes the place it left, Back returns, and the back button waits for a history", () => {
    render(<HelpHost />);
    open("start");
    expect((back() as HTMLButtonElement).disabled).toBe(true);
    expect(back().getAttribute("data-tip")).toBe("Назад некуда");
    fireEvent.click(screen.getByText("global keys"));
    expect(useStore.getState()).toMatchObject({ helpAnchor: "keyboard#global", helpHistory: ["start"] });
    expect(shownChapter()).toBe("keyboard");
    expect(document.querySelector(".keys-table")).not.toBeNull();
    fireEvent.click(back());
    expect(useStore.getState()).toMatchObject({ helpAnchor: "start", helpHistory: [] });
    expect(shownChapter()).toBe("start");
  });

  it("a search's hits open at their top, and Back from a hit returns to where the reader was", () => {
    // The hits kept the chapter's scroll position, and Back put the reader at the chapter's top.
    render(<HelpHost />);
    open("start");
    const content = document.querySelector<HTMLElement>(".help-content")!;
    Object.defineProperty(content, "scrollTop", { value: 250, configurable: true, writable: true });
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "doors" } });
    expect(document.querySelectorAll(".help-hit").length).toBeGreaterThan(0);
    expect(content.scrollTop).toBe(0);
    content.scrollTop = 40;
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "global doors" } });
    expect(content.scrollTop).toBe(0);
    fireEvent.click([...document.querySelectorAll(".help-hit")].find((h) => h.textContent?.includes("Keys"))!);
    expect(shownChapter()).toBe("keyboard");
    fireEvent.click(back());
    expect(shownChapter()).toBe("start");
    expect(content.scrollTop).toBe(250);
  });

  it("opens web and plain mail links outside and shows any other target as text", async () => {
    render(<HelpHost />);
    open("start");
    for (const text of ["the site", "mail"]) await act(async () => fireEvent.click(screen.getByText(text)));
    expect(fake.calls.filter((c) => c.name === "open_url").map((c) => c.args.url)).toEqual(["https://example.org/", "mailto:team@example.org"]);
    for (const text of ["a file", "a form"]) expect(screen.getByText(text).tagName).toBe("SPAN");
    expect([linkKind("help:x"), linkKind("HTTPS://x.org"), linkKind("javascript:alert(1)"), linkKind("mailto:a@b")]).toEqual([
      "help",
      "open",
      "dead",
      "open",
    ]);
  });

  it("an unknown chapter shows the start, an unknown anchor the chapter's top", () => {
    render(<HelpHost />);
    open("nosuch#window");
    expect(shownChapter()).toBe("start");
    expect(currentSection()).toBeNull();
    open("spot#nowhere");
    expect(shownChapter()).toBe("spot");
    expect(currentSection()).toBeNull();
  });

  it("searches titles before bodies, moves the highlight with the arrows, Enter opens, Escape clears then closes", () => {
    render(<HelpHost />);
    open("start");
    const field = screen.getByRole("searchbox");
    fireEvent.change(field, { target: { value: "  WINDOW " } });
    const places = () => [...document.querySelectorAll(".help-hit-place")].map((p) => p.textContent);
    expect(places()).toEqual(["Start › Window", "Keys › Window keys"]);
    expect(document.querySelector(".help-hit.active mark")?.textContent).toBe("Window");
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(document.querySelector(".help-hit.active .help-hit-place")?.textContent).toBe("Keys › Window keys");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(useStore.getState()).toMatchObject({ helpAnchor: "keyboard#keys", helpHistory: ["start"] });
    expect((field as HTMLInputElement).value).toBe("");

    fireEvent.change(field, { target: { value: "zzzz" } });
    expect(screen.getByText("Ничего не нашлось")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Escape" });
    expect((field as HTMLInputElement).value).toBe("");
    expect(useStore.getState().helpAnchor).toBe("keyboard#keys");
    fireEvent.keyDown(field, { key: "Escape" });
    expect(useStore.getState()).toMatchObject({ helpAnchor: null, helpHistory: [] });
  });

  it.each([
    ["Ctrl+F", { ctrlKey: true }],
    ["Super+F", { metaKey: true }],
  ])("%s focuses the help's search field", (_chord, modifier) => {
    render(<HelpHost />);
    open("start");
    fireEvent.keyDown(document.body, { code: "KeyF", ...modifier });
    expect(document.activeElement).toBe(screen.getByRole("searchbox"));
  });

  it("tracks the section in the top part of the content only once the reader has moved", () => {
    render(<HelpHost />);
    open("spot");
    const content = document.querySelector<HTMLElement>(".help-content")!;
    Object.defineProperty(content, "clientHeight", { value: 1000, configurable: true });
    Object.defineProperty(content, "scrollTop", { value: 600, configurable: true, writable: true });
    const at = (top: number) => () => ({ top, bottom: top + 20, left: 0, right: 0, width: 0, height: 20, x: 0, y: top, toJSON: () => ({}) });
    content.getBoundingClientRect = at(0);
    const heading = (anchor: string) => document.querySelector<HTMLElement>(`section[data-anchor="${anchor}"] > h2`)!;
    heading("modes").getBoundingClientRect = at(-300);
    heading("sync-point").getBoundingClientRect = at(340);
    fireEvent.scroll(content);
    expect(currentSection()).toBeNull();
    fireEvent.wheel(content);
    fireEvent.scroll(content);
    expect(currentSection()).toBe("Sync point");
    // Below the top 35 % a heading does not count; the last current one stays.
    heading("sync-point").getBoundingClientRect = at(360);
    fireEvent.scroll(content);
    expect(currentSection()).toBe("Sync point");
    // A navigation shows its own place and waits for the reader again.
    act(() => useStore.getState().helpNavigate("spot#modes", "spot#sync-point"));
    fireEvent.scroll(content);
    expect(currentSection()).toBe("Modes");
  });

  it("a press on the backdrop closes it", () => {
    render(<HelpHost />);
    open("spot");
    fireEvent.mouseDown(screen.getByRole("dialog").parentElement!);
    expect(useStore.getState().helpAnchor).toBeNull();
  });

  it("shows the version, copies the log with the count of lines, and opens the logs folder", async () => {
    render(<HelpHost />);
    open("about");
    expect(document.querySelector(".help-chapter")?.textContent).toContain("Version 1.2.3 (abc1234).");
    expect(document.querySelector(".help-footer")?.textContent).toBe("Kestrun 1.2.3 (abc1234)");
    expect(screen.getByText("Эта глава ещё пишется")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Скопировать журнал")));
    expect(useStore.getState().message).toMatchObject({ severity: "success" });
    expect(useStore.getState().message?.text).toContain("12");
    await act(async () => fireEvent.click(screen.getByText("Открыть папку журналов")));
    expect(fake.count("open_logs_folder")).toBe(1);
  });
});
