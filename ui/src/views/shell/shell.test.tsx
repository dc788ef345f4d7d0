import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../../transport/api";
import { i18n, setLanguage } from "../../i18n";
import { FakeBackend } from "../../sim/testing";
import { defaultSettings, resetStore, useStore } from "../../store";
import { App } from "./App";
import { COPIED_MS, ErrorBoundary, errorReport } from "./ErrorBoundary";
import { MessageLine } from "./MessageLine";

let broken = true;
function Fragile() {
  if (broken) throw new TypeError("no rows");
  return <div>rows</div>;
}

beforeEach(() => resetStore());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("error boundary", () => {
  it("replaces the area, draws it again on continue and copies a report", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    broken = true;
    render(
      <ErrorBoundary label="results">
        <Fragile />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toContain("results");
    expect(screen.getByRole("alert").textContent).toContain("TypeError: no rows");

    vi.useFakeTimers();
    await act(async () => fireEvent.click(screen.getByText("Скопировать отчёт")));
    const report = (writeText.mock.calls[0] as unknown as [string])[0];
    expect(report.split("\n").slice(0, 4)).toEqual(["Эта часть окна сломалась", "context: results", "error: TypeError: no rows", "stack:"]);
    expect(report).toContain("componentStack:");
    expect(screen.getByText("Отчёт скопирован")).toBeTruthy();
    act(() => vi.advanceTimersByTime(COPIED_MS));
    expect(screen.queryByText("Отчёт скопирован")).toBeNull();

    broken = false;
    fireEvent.click(screen.getByText("Продолжить"));
    expect(screen.getByText("rows")).toBeTruthy();
  });

  it("leaves the view stack out of a report when it is not known", () => {
    const report = errorReport("app", Object.assign(new Error("x"), { stack: "at f" }), null);
    expect(report).toBe("Эта часть окна сломалась\ncontext: app\nerror: Error: x\nstack:\nat f");
  });
});

describe("message line", () => {
  it("shows the message as text with its count, and a click clears an error and opens the log", () => {
    render(<MessageLine />);
    act(() => {
      for (let i = 0; i < 3; ++i) useStore.getState().notify("<b>плохо</b>", "error");
    });
    const line = screen.getByRole("button", { name: "Строка сообщений" });
    expect(line.textContent).toBe("<b>плохо</b>×3");
    expect(line.querySelector("b")).toBeNull();

    fireEvent.click(line);
    expect(useStore.getState().message).toBeNull();
    const log = screen.getByRole("log");
    expect(log.textContent).toContain("Сообщения");
    expect(log.textContent).toMatch(/\d\d:\d\d:\d\d<b>плохо<\/b>×3/);

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("log")).toBeNull();
  });

  it.each([
    ["a second press on the line", (line: HTMLElement) => (fireEvent.pointerDown(line), fireEvent.click(line))],
    ["a press outside", () => fireEvent.pointerDown(document.body)],
  ])("closes the log on %s", (_, press) => {
    render(<MessageLine />);
    const line = screen.getByRole("button", { name: "Строка сообщений" });
    fireEvent.pointerDown(line);
    fireEvent.click(line);
    fireEvent.pointerDown(screen.getByRole("log"));
    expect(screen.queryByRole("log")).not.toBeNull();
    press(line);
    expect(screen.queryByRole("log")).toBeNull();
  });

  // A message stayed in the language it came in, and a long one was cut with no way to read it.
  it("shows a message, its action and the log in the interface's language, whole in the tip", () => {
    setLanguage("ru");
    render(<MessageLine />);
    act(() => useStore.getState().notify({ key: "speech.problem.unsupported" }, "error", { label: { key: "speech.openSettings" }, run: () => {} }));
    act(() => useStore.getState().notify(JSON.stringify({ code: "app.openFailed", params: { program: "pavucontrol" } }), "error"));
    const line = screen.getByRole("button", { name: "Строка сообщений" });
    expect(line.textContent).toBe("Не удалось открыть pavucontrol");
    act(() => useStore.getState().notify({ key: "speech.problem.unsupported" }, "error", { label: { key: "speech.openSettings" }, run: () => {} }));
    const ru = line.textContent ?? "";
    expect(ru).toMatch(/^Эта сборка распознаёт только английский/);
    act(() => setLanguage("en"));
    const en = screen.getByRole("button", { name: "Message line" });
    expect(en.textContent).toMatch(/^This build recognises English only/);
    expect(en.getAttribute("data-tip")).toBe(en.querySelector(".message-text")?.textContent);
    expect(screen.getByRole("button", { name: /settings/i }).textContent).not.toMatch(/[а-я]/);
    fireEvent.click(en);
    expect(screen.getByRole("log").textContent).toContain("Could not open pavucontrol");
    act(() => setLanguage("ru"));
  });

  it("shows an action button that runs the action and clears the message", () => {
    const run = vi.fn();
    render(<MessageLine />);
    act(() => useStore.getState().notify("готово", "success", { label: "Открыть", run }));
    fireEvent.click(screen.getByText("Открыть"));
    expect(run).toHaveBeenCalledOnce();
    expect(useStore.getState().message).toBeNull();
  });

  it("with no message shows the selected sound, its library and its path", () => {
    useStore.setState({ selectedRow: { id: 3, name: "DOOR_close", libraryName: "Foley", relPath: "Door/DOOR_close.wav" } });
    render(<MessageLine />);
    expect(screen.getByRole("button", { name: "Строка сообщений" }).textContent).toBe("DOOR_close Foley · Door/DOOR_close.wav");
  });

  it("shows the selected sound's cover beside its name, as the table's rows do", () => {
    // The line showed the name and the place but no cover.
    useStore.setState({
      selectedRow: { id: 3, name: "DOOR_close", libraryId: 1, coverId: 5, libraryName: "Foley", relPath: "Door/DOOR_close.wav" },
      packCoverUrls: { 5: "kestrun-asset://covers/5.jpg" },
    });
    render(<MessageLine />);
    const line = screen.getByRole("button", { name: "Строка сообщений" });
    expect(line.querySelector("img.message-thumb")?.getAttribute("src")).toBe("kestrun-asset://covers/5.jpg");
    act(() => useStore.setState({ selectedRow: { id: 4, name: "WIND", libraryId: 2, libraryName: "Air", relPath: "WIND.wav" } }));
    expect(line.querySelector("img")).toBeNull();
  });

  it("says so when the log is empty", () => {
    render(<MessageLine />);
    fireEvent.click(screen.getByRole("button", { name: "Строка сообщений" }));
    expect(screen.getByRole("log").textContent).toContain("Сообщений пока нет");
  });
});

describe("main root", () => {
  afterEach(() => {
    useTransport(null);
    setLanguage("ru");
  });

  it("starts, takes the settings' language and shows the version banner", async () => {
    useTransport(
      new FakeBackend({
        get_backend_info: () => ({ ipcVersion: 22, mock: false, startupError: null, startupNotices: [] }),
        get_settings: () => ({ ...defaultSettings(), language: "en" }),
        search: () => ({ rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] }),
        list_libraries: () => [],
        list_collections: () => [],
        list_saved_searches: () => [],
        list_quick_filters: () => [],
        list_folders: () => [],
      }),
    );
    render(<App />);
    await screen.findByText("page 21, program 22");
    expect(i18n.language).toBe("en");
    expect(document.querySelector('.app[data-ready="true"]')).not.toBeNull();
  });
});
