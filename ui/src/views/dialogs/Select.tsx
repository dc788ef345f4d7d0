// A select field of the dialogs: a button showing the chosen option and a list opened below it
// (or above when there is more room there). The arrow keys, Home, End, Page Up and Page Down move
// the highlight over the enabled options, Enter or Space picks, Escape or Tab closes, and letters
// typed within 700 ms of each other jump to the next option starting with them. Every key it
// takes stops here, so none reaches the window's own keys.
import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { pushLayer } from "./layers";

export interface SelectOption<T extends string = string> {
  value: T;
  label: string;
  disabled?: boolean;
}

export const TYPE_AHEAD_MS = 700;
const FIELD_GAP_PX = 2;
const EDGE_PX = 8;
const PAGE = 10;

export interface Placement {
  above: boolean;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

// Where the list goes for a field spanning [top, bottom] in a window `height` high: below unless
// there is more room above, never higher than the room left.
export function placeList(field: { top: number; bottom: number }, height: number): Placement {
  const below = height - field.bottom - FIELD_GAP_PX - EDGE_PX;
  const above = field.top - FIELD_GAP_PX - EDGE_PX;
  if (above > below) return { above: true, bottom: height - field.top + FIELD_GAP_PX, maxHeight: Math.max(0, above) };
  return { above: false, top: field.bottom + FIELD_GAP_PX, maxHeight: Math.max(0, below) };
}

// The enabled option `by` steps from `from` (clamped to the ends), or the first or last enabled.
function moved(options: SelectOption[], from: number, by: number | "first" | "last"): number {
  const enabled = options.map((o, i) => (o.disabled ? -1 : i)).filter((i) => i >= 0);
  if (enabled.length === 0) return from;
  if (by === "first") return enabled[0];
  if (by === "last") return enabled[enabled.length - 1];
  const at = enabled.indexOf(from);
  if (at < 0) return by > 0 ? enabled[0] : enabled[enabled.length - 1];
  return enabled[Math.min(enabled.length - 1, Math.max(0, at + by))];
}

// The option typed letters lead to: the next enabled one after `from` starting with `typed`
// (a run of one letter repeated cycles through the options of that letter); `from` when none.
export function typedMatch(options: SelectOption[], from: number, typed: string): number {
  const same = typed.length > 1 && [...typed].every((c) => c === typed[0]);
  const prefix = same ? typed[0] : typed;
  // A longer prefix may still fit the highlighted option; a new first letter moves on.
  const start = prefix.length > 1 ? from : from + 1;
  for (let k = 0; k < options.length; ++k) {
    const i = (((start + k) % options.length) + options.length) % options.length;
    const o = options[i];
    if (!o.disabled && o.label.toLocaleLowerCase().startsWith(prefix)) return i;
  }
  return from;
}

interface Props<T extends string> {
  value: T;
  options: SelectOption<T>[];
  onChange: (value: T) => void;
  label: string;
  tip?: string;
  disabled?: boolean;
  className?: string;
}

export function Select<T extends string>({ value, options, onChange, label, tip, disabled, className }: Props<T>) {
  const id = useId();
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(-1);
  const [place, setPlace] = useState<Placement | null>(null);
  const typed = useRef({ text: "", at: 0 });
  const chosen = options.findIndex((o) => o.value === value);

  const close = () => {
    setOpen(false);
    typed.current = { text: "", at: 0 };
  };
  const show = () => {
    if (disabled) return;
    setHighlight(chosen >= 0 && !options[chosen].disabled ? chosen : moved(options, -1, "first"));
    setOpen(true);
  };
  const pick = (i: number) => {
    const o = options[i];
    close();
    if (o && !o.disabled && o.value !== value) onChange(o.value);
  };

  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    setPlace({ ...placeList(r, window.innerHeight) });
  }, [open]);

  useEffect(() => {
    // The highlighted option kept in sight by scrolling the list alone.
    const list = document.getElementById(`${id}-list`);
    const option = document.getElementById(`${id}-${highlight}`);
    if (!open || !list || !option) return;
    if (option.offsetTop < list.scrollTop) list.scrollTop = option.offsetTop;
    else if (option.offsetTop + option.offsetHeight > list.scrollTop + list.clientHeight)
      list.scrollTop = option.offsetTop + option.offsetHeight - list.clientHeight;
  }, [open, highlight, id]);

  // Escape, a press outside and the dialog's close all close the list first.
  useEffect(() => {
    if (!open) return;
    const remove = pushLayer(close);
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (button.current?.contains(t) || document.getElementById(`${id}-list`)?.contains(t)) return;
      remove();
      close();
    };
    // The list stays where it opened: a scroll that moves the field away from it closes it (a
    // scroll event of a move made before the list opened arrives late and moved nothing since).
    const openedAt = button.current?.getBoundingClientRect().top ?? 0;
    const scrolled = () => {
      const at = button.current?.getBoundingClientRect().top ?? openedAt;
      if (Math.abs(at - openedAt) < 1) return;
      remove();
      close();
    };
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("scroll", scrolled, true);
    return () => {
      remove();
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("scroll", scrolled, true);
    };
  }, [open, id]);

  const key = (e: React.KeyboardEvent) => {
    if (disabled) return;
    const take = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    if (!open) {
      if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
        take();
        show();
      }
      return;
    }
    const steps: Record<string, number | "first" | "last"> = {
      ArrowDown: 1,
      ArrowUp: -1,
      PageDown: PAGE,
      PageUp: -PAGE,
      Home: "first",
      End: "last",
    };
    if (e.key in steps) {
      take();
      setHighlight((h) => moved(options, h, steps[e.key]));
    } else if (e.key === "Enter" || e.key === " ") {
      take();
      pick(highlight);
    } else if (e.key === "Escape") {
      take();
      close();
    } else if (e.key === "Tab") {
      e.stopPropagation();
      close();
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      take();
      const now = Date.now();
      const text = (now - typed.current.at <= TYPE_AHEAD_MS ? typed.current.text : "") + e.key.toLocaleLowerCase();
      typed.current = { text, at: now };
      setHighlight((h) => typedMatch(options, h, text));
    }
  };

  return (
    <div className={`select ${className ?? ""}`}>
      <button
        ref={button}
        type="button"
        className="select-button"
        role="combobox"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? `${id}-list` : undefined}
        aria-activedescendant={open && highlight >= 0 ? `${id}-${highlight}` : undefined}
        data-tip={tip}
        disabled={disabled}
        onClick={() => (open ? close() : show())}
        onKeyDown={key}
        onBlur={() => open && close()}
      >
        <span className="select-value">{chosen >= 0 ? options[chosen].label : ""}</span>
        <span className="select-arrow">▾</span>
      </button>
      {open && (
        <ul
          id={`${id}-list`}
          className={`select-list${place?.above ? " above" : ""}`}
          role="listbox"
          aria-label={label}
          onMouseDown={(e) => e.preventDefault()}
          style={{
            position: "fixed",
            left: button.current?.getBoundingClientRect().left,
            minWidth: button.current?.getBoundingClientRect().width,
            top: place?.top,
            bottom: place?.bottom,
            maxHeight: place?.maxHeight,
            visibility: place ? "visible" : "hidden",
          }}
        >
          {options.map((o, i) => (
            <li
              key={o.value}
              id={`${id}-${i}`}
              role="option"
              aria-selected={i === chosen}
              aria-disabled={o.disabled || undefined}
              className={`select-option${i === highlight ? " highlight" : ""}${o.disabled ? " disabled" : ""}`}
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => !o.disabled && setHighlight(i)}
              onClick={() => pick(i)}
            >
              {o.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
