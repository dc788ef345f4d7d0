import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { closeMenu, ContextMenuHost, openMenu } from "./ContextMenu";
import { Modal } from "./Modal";
import { placeTip, TIP_CHAIN_MS, TIP_DELAY_MS, TooltipLayer } from "./Tooltip";

afterEach(() => {
  act(() => closeMenu());
  cleanup();
  vi.useRealTimers();
});

describe("tooltip layer", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    render(
      <>
        <TooltipLayer />
        <button data-tip="first">a</button>
        <button data-tip={"second\nline"} data-tip-key="⌘Y">
          b
        </button>
        <input data-tip="field" aria-label="field" />
      </>,
    );
  });
  const tip = () => screen.queryByRole("tooltip")?.textContent ?? null;

  it("shows after 400 ms of hovering, at once when the last closed under 300 ms ago", () => {
    const [first, second] = screen.getAllByRole("button");
    fireEvent.mouseOver(first);
    act(() => vi.advanceTimersByTime(TIP_DELAY_MS - 1));
    expect(tip()).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(tip()).toBe("first");

    fireEvent.mouseOut(first, { relatedTarget: second });
    fireEvent.mouseOver(second);
    expect(tip()).toBe("secondline⌘Y");
    expect(screen.getByRole("tooltip").querySelectorAll("div")).toHaveLength(2);

    fireEvent.mouseOut(second, { relatedTarget: document.body });
    act(() => vi.advanceTimersByTime(TIP_CHAIN_MS));
    fireEvent.mouseOver(first);
    expect(tip()).toBeNull();
    act(() => vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(tip()).toBe("first");
  });

  it.each([
    ["a mouse press", (el: HTMLElement) => fireEvent.mouseDown(el)],
    ["Escape", (el: HTMLElement) => fireEvent.keyDown(el, { key: "Escape" })],
    ["a scroll", () => fireEvent.scroll(document)],
  ])("hides on %s but not on Tab", (_name, hide) => {
    const [first] = screen.getAllByRole("button");
    fireEvent.mouseOver(first);
    act(() => vi.advanceTimersByTime(TIP_DELAY_MS));
    fireEvent.keyDown(first, { key: "Tab" });
    expect(tip()).toBe("first");
    hide(first);
    expect(tip()).toBeNull();
  });

  it("follows a changed tip text, closes when it is removed, and keeps its delay over children", async () => {
    const [first] = screen.getAllByRole("button");
    first.innerHTML = "<span>inner</span>";
    fireEvent.mouseOver(first);
    act(() => vi.advanceTimersByTime(TIP_DELAY_MS - 100));
    fireEvent.mouseOver(first.firstElementChild!);
    act(() => vi.advanceTimersByTime(100));
    expect(tip()).toBe("first");
    await act(async () => first.setAttribute("data-tip", "renamed"));
    expect(tip()).toBe("renamed");
    await act(async () => first.removeAttribute("data-tip"));
    expect(tip()).toBeNull();
  });

  it("a focused text field shows no tip; Tab onto a button shows one", () => {
    const field = screen.getByLabelText("field");
    field.focus();
    fireEvent.mouseOver(field);
    act(() => vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(tip()).toBeNull();
    const [, second] = screen.getAllByRole("button");
    fireEvent.keyDown(field, { key: "Tab" });
    second.focus();
    act(() => vi.advanceTimersByTime(TIP_DELAY_MS));
    expect(tip()).toContain("second");
  });
});

describe("tooltip placement", () => {
  const view = { width: 800, height: 600 };
  const size = { width: 100, height: 20 };
  it.each([
    ["above by 8 px", { left: 300, top: 300, width: 50, height: 20 }, "top", { left: 275, top: 272 }],
    ["flipped below at the top edge", { left: 300, top: 10, width: 50, height: 20 }, "top", { left: 275, top: 38 }],
    ["flipped left at the right edge", { left: 750, top: 300, width: 40, height: 20 }, "right", { left: 642, top: 300 }],
    ["kept 4 px inside", { left: 0, top: 300, width: 20, height: 20 }, "bottom", { left: 4, top: 328 }],
  ] as const)("%s", (_name, anchor, pos, at) => expect(placeTip(anchor, size, pos, view)).toEqual(at));
});

describe("context menu", () => {
  it("focuses the first enabled item, cycles with Up and Down, opens and closes a submenu, Escape closes", () => {
    const ran = vi.fn();
    render(<ContextMenuHost />);
    act(() =>
      openMenu(
        [
          { label: "Alpha", run: ran },
          null,
          { label: "Beta", disabled: true },
          { label: "Gamma" },
          { label: "More", submenu: [{ label: "Inner", run: ran }, { label: "Other" }] },
        ],
        10,
        10,
      ),
    );
    const focused = () => (document.activeElement as HTMLElement).textContent;
    expect(focused()).toBe("Alpha");
    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    key("ArrowDown");
    expect(focused()).toBe("Gamma");
    key("ArrowDown");
    expect(focused()).toBe("More▸");
    key("ArrowDown");
    expect(focused()).toBe("Alpha");
    key("ArrowUp");
    expect(focused()).toBe("More▸");
    key("ArrowRight");
    expect(focused()).toBe("Inner");
    key("ArrowDown");
    expect(focused()).toBe("Other");
    key("ArrowLeft");
    expect(screen.queryByText("Inner")).toBeNull();
    expect(focused()).toBe("More▸");
    key("ArrowDown");
    key("Enter");
    expect(ran).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();

    act(() => openMenu([{ label: "Solo" }], 10, 10));
    key("Escape");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("a check item stays open when chosen; a press outside closes", () => {
    const toggled = vi.fn();
    render(<ContextMenuHost />);
    act(() => openMenu([{ label: "Shown", checked: true, run: toggled }, { label: "Off", disabled: true, run: toggled }], 5, 5));
    fireEvent.click(screen.getByText("Shown"));
    fireEvent.click(screen.getByText("Off"));
    expect(toggled).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("modal dialog", () => {
  it("Escape closes before other handlers, keys inside stay inside, the backdrop closes", () => {
    const onClose = vi.fn();
    const windowKey = vi.fn();
    window.addEventListener("keydown", windowKey);
    render(
      <Modal onClose={onClose}>
        <input aria-label="inside" />
      </Modal>,
    );
    fireEvent.keyDown(screen.getByLabelText("inside"), { key: "a" });
    expect(windowKey).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(windowKey).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole("dialog"));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(screen.getByRole("dialog").parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
    window.removeEventListener("keydown", windowKey);
  });

  it("with passKeys lets the keys no control took reach the window; Escape still closes", () => {
    const onClose = vi.fn();
    const windowKey = vi.fn();
    window.addEventListener("keydown", windowKey);
    render(
      <Modal onClose={onClose} passKeys>
        <input aria-label="inside" />
        <div role="slider" aria-label="takes" tabIndex={0} onKeyDown={(e) => e.stopPropagation()} />
      </Modal>,
    );
    fireEvent.keyDown(screen.getByLabelText("inside"), { key: "ArrowDown", code: "ArrowDown" });
    expect(windowKey).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(screen.getByLabelText("takes"), { key: "ArrowDown", code: "ArrowDown" });
    expect(windowKey).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(screen.getByLabelText("inside"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(windowKey).toHaveBeenCalledTimes(1);
    window.removeEventListener("keydown", windowKey);
  });

  it("of two dialogs open over each other, Escape closes the top one only", () => {
    const under = vi.fn();
    const over = vi.fn();
    const { rerender } = render(
      <>
        <Modal onClose={under}>under</Modal>
        <Modal onClose={over}>over</Modal>
      </>,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect([under.mock.calls.length, over.mock.calls.length]).toEqual([0, 1]);
    rerender(<Modal onClose={under}>under</Modal>);
    fireEvent.keyDown(window, { key: "Escape" });
    expect([under.mock.calls.length, over.mock.calls.length]).toEqual([1, 1]);
  });
});
