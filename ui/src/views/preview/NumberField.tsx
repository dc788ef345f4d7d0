// A small field for a number: shows `text` until focused, selects all on focus, commits on Enter
// or when left, forgets the edit on Escape. "," and "−" are taken; a text holding no number
// commits nothing, so the value stays.
import { useRef, useState } from "react";
import { parseNumber } from "./values";

interface Props {
  text: string;
  label: string;
  tip?: string;
  onCommit: (value: number) => void;
  className?: string;
  disabled?: boolean;
}

export function NumberField({ text, label, tip, onCommit, className, disabled }: Props) {
  const [edit, setEdit] = useState<string | null>(null);
  const forget = useRef(false);
  const commit = () => {
    const skip = forget.current;
    forget.current = false;
    if (edit === null || skip) {
      setEdit(null);
      return;
    }
    const n = parseNumber(edit);
    setEdit(null);
    if (n !== null) onCommit(n);
  };
  return (
    <input
      className={`number-field ${className ?? ""}`}
      type="text"
      inputMode="decimal"
      aria-label={label}
      data-tip={tip}
      disabled={disabled}
      value={edit ?? text}
      onFocus={(e) => {
        setEdit(text);
        e.currentTarget.select();
      }}
      onChange={(e) => setEdit(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") {
          commit();
          e.currentTarget.blur();
        } else if (e.key === "Escape") {
          forget.current = true;
          e.currentTarget.blur();
        }
      }}
      size={6}
    />
  );
}
