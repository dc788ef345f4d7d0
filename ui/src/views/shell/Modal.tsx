// A modal dialog: the backdrop closes it when pressed directly, Escape closes it before any
// other handler, and keys pressed inside never reach the window's own key handler, except in
// the dialogs that let the keys their controls leave pass (`passKeys` true), or the presses a
// dialog names (`passKeys` a test: the history lets its own key through, which closes it). Of
// dialogs open over each other, Escape closes the top one only.
import { useEffect, useRef, type ReactNode } from "react";

// The close actions of the open dialogs, the last opened last.
const open: Array<{ current: () => void }> = [];

// Set while a control inside a dialog takes every key press (a shortcut being captured): its
// own handler comes after the dialog's, and Escape with or without modifiers is its to read.
let taken: object | null = null;

// Leaves every key press to the caller until the returned function is called.
export function takeKeys(): () => void {
  const mine = {};
  taken = mine;
  return () => {
    if (taken === mine) taken = null;
  };
}

export function Modal({
  onClose,
  children,
  className = "",
  label,
  passKeys = false,
  onEscape,
}: {
  onClose: () => void;
  // What Escape does when it is not closing (the help clears its search first).
  onEscape?: () => void;
  children: ReactNode;
  className?: string;
  label?: string;
  passKeys?: boolean | ((e: KeyboardEvent) => boolean);
}) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onEscape ?? onClose;
  useEffect(() => {
    const mine = close;
    open.push(mine);
    const escape = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || taken !== null || open[open.length - 1] !== mine) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      mine.current();
    };
    window.addEventListener("keydown", escape, true);
    return () => {
      window.removeEventListener("keydown", escape, true);
      open.splice(open.indexOf(mine), 1);
    };
  }, []);
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={box}
        className={`modal ${className}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onKeyDown={(e) => {
          if (passKeys === true || (passKeys !== false && passKeys(e.nativeEvent))) return;
          e.stopPropagation();
        }}
      >
        {children}
      </div>
    </div>
  );
}
