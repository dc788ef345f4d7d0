// The page's one tooltip layer. Elements carry their tip as data attributes: `data-tip` (the
// text, line breaks allowed), `data-tip-pos` ("top", "bottom", "left", "right") and
// `data-tip-key` (a key label shown as a key cap).
import { useEffect, useLayoutEffect, useRef, useState } from "react";

export const TIP_DELAY_MS = 400;
export const TIP_CHAIN_MS = 300;
const GAP = 8;
const MARGIN = 4;

type Pos = "top" | "bottom" | "left" | "right";
interface Open {
  el: HTMLElement;
  text: string;
  pos: Pos;
  keyLabel: string | null;
}

const tipOwner = (target: EventTarget | null): HTMLElement | null =>
  target instanceof Element ? (target.closest("[data-tip]") as HTMLElement | null) : null;

const isTextField = (el: HTMLElement) =>
  el instanceof HTMLTextAreaElement ||
  (el instanceof HTMLInputElement && !["button", "checkbox", "radio", "submit", "reset"].includes(el.type));

const focusShows = (el: HTMLElement) =>
  el instanceof HTMLButtonElement ||
  el instanceof HTMLAnchorElement ||
  el.tagName === "SUMMARY" ||
  (el instanceof HTMLInputElement && (el.type === "checkbox" || el.type === "radio"));

function read(el: HTMLElement): Open | null {
  const text = el.getAttribute("data-tip");
  if (!text) return null;
  const pos = (el.getAttribute("data-tip-pos") as Pos | null) ?? (isTextField(el) ? "top" : "top");
  return { el, text, pos: isTextField(el) ? "top" : pos, keyLabel: el.getAttribute("data-tip-key") };
}

// Placement beside the element, flipped when it would leave the window, then kept inside it.
export function placeTip(
  anchor: { left: number; top: number; width: number; height: number },
  size: { width: number; height: number },
  pos: Pos,
  view: { width: number; height: number },
): { left: number; top: number } {
  const at = (p: Pos) => {
    switch (p) {
      case "top":
        return { left: anchor.left + anchor.width / 2 - size.width / 2, top: anchor.top - GAP - size.height };
      case "bottom":
        return { left: anchor.left + anchor.width / 2 - size.width / 2, top: anchor.top + anchor.height + GAP };
      case "left":
        return { left: anchor.left - GAP - size.width, top: anchor.top + anchor.height / 2 - size.height / 2 };
      case "right":
        return { left: anchor.left + anchor.width + GAP, top: anchor.top + anchor.height / 2 - size.height / 2 };
    }
  };
  // Only leaving the window on the tip's own side flips it; the other axis is clamped below.
  const vertical = pos === "top" || pos === "bottom";
  const outside = (p: { left: number; top: number }) =>
    vertical ? p.top < 0 || p.top + size.height > view.height : p.left < 0 || p.left + size.width > view.width;
  const opposite: Record<Pos, Pos> = { top: "bottom", bottom: "top", left: "right", right: "left" };
  let p = at(pos);
  if (outside(p)) p = at(opposite[pos]);
  const clamp = (v: number, extent: number, limit: number) => Math.max(MARGIN, Math.min(v, limit - extent - MARGIN));
  return { left: clamp(p.left, size.width, view.width), top: clamp(p.top, size.height, view.height) };
}

export function TooltipLayer() {
  const [open, setOpen] = useState<Open | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const state = useRef({ timer: null as ReturnType<typeof setTimeout> | null, closedAt: -Infinity, open: null as Open | null, pending: null as HTMLElement | null, tabbed: false });

  useEffect(() => {
    const st = state.current;
    const cancel = () => {
      if (st.timer !== null) clearTimeout(st.timer);
      st.timer = null;
      st.pending = null;
    };
    const show = (next: Open | null) => {
      st.open = next;
      setOpen(next);
      setPlace(null);
    };
    const hide = () => {
      cancel();
      if (st.open) st.closedAt = Date.now();
      show(null);
    };
    const schedule = (el: HTMLElement) => {
      const next = read(el);
      cancel();
      if (!next) return;
      if (st.open) st.closedAt = Date.now();
      if (Date.now() - st.closedAt < TIP_CHAIN_MS) show(next);
      else {
        show(null);
        st.pending = el;
        st.timer = setTimeout(() => {
          st.timer = null;
          st.pending = null;
          if (el.isConnected) show(read(el));
        }, TIP_DELAY_MS);
      }
    };
    const over = (e: PointerEvent | MouseEvent) => {
      const el = tipOwner(e.target);
      if (!el || el === st.open?.el || el === st.pending) return;
      if (isTextField(el) && document.activeElement === el) return;
      schedule(el);
    };
    const out = (e: PointerEvent | MouseEvent) => {
      const el = tipOwner(e.target);
      if (!el) return;
      const into = e.relatedTarget instanceof Node && el.contains(e.relatedTarget);
      if (!into) hide();
    };
    const keydown = (e: KeyboardEvent) => {
      st.tabbed = e.key === "Tab";
      if (e.key !== "Tab") hide();
    };
    const focusin = (e: FocusEvent) => {
      const el = tipOwner(e.target);
      if (el && isTextField(el)) {
        if (st.open?.el === el) hide();
        return;
      }
      if (el && st.tabbed && focusShows(el)) schedule(el);
    };
    // A removed or changed tip text closes or updates the open tooltip.
    const watcher = new MutationObserver(() => {
      const cur = st.open;
      if (!cur) return;
      if (!cur.el.isConnected) return hide();
      const next = read(cur.el);
      if (!next) hide();
      else if (next.text !== cur.text || next.keyLabel !== cur.keyLabel) show(next);
    });
    watcher.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-tip", "data-tip-key"] });
    document.addEventListener("mouseover", over);
    document.addEventListener("mouseout", out);
    document.addEventListener("mousedown", hide, true);
    document.addEventListener("keydown", keydown, true);
    document.addEventListener("focusin", focusin);
    document.addEventListener("scroll", hide, true);
    return () => {
      cancel();
      watcher.disconnect();
      document.removeEventListener("mouseover", over);
      document.removeEventListener("mouseout", out);
      document.removeEventListener("mousedown", hide, true);
      document.removeEventListener("keydown", keydown, true);
      document.removeEventListener("focusin", focusin);
      document.removeEventListener("scroll", hide, true);
    };
  }, []);

  useLayoutEffect(() => {
    if (!open || !box.current) return;
    const r = open.el.getBoundingClientRect();
    const b = box.current.getBoundingClientRect();
    setPlace(
      placeTip(
        { left: r.left, top: r.top, width: r.width, height: r.height },
        { width: b.width, height: b.height },
        open.pos,
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [open]);

  if (!open) return null;
  return (
    <div
      ref={box}
      className="tooltip"
      role="tooltip"
      style={{ left: place?.left ?? -9999, top: place?.top ?? -9999, visibility: place ? "visible" : "hidden" }}
    >
      {open.text.split("\n").map((line, i) => (
        <div key={i}>{line}</div>
      ))}
      {open.keyLabel && <kbd className="tooltip-key">{open.keyLabel}</kbd>}
    </div>
  );
}
