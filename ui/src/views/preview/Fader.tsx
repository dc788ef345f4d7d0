// A horizontal fader over a value range: drag (finer with the option key), snap points within
// 5 px, a double click for home, the arrow keys and Home, and the wheel.
import { useRef } from "react";
import { type FaderRange, onRange } from "./values";

interface Props {
  range: FaderRange;
  value: number;
  onChange: (value: number) => void;
  label: string;
  tip: string;
  snaps: number[];
  snapLabel: (value: number) => string;
  className?: string;
}

const SNAP_PX = 5;
const WHEEL_PX = 24;

export function Fader({ range, value, onChange, label, tip, snaps, snapLabel, className }: Props) {
  const track = useRef<HTMLDivElement>(null);
  const wheel = useRef(0);
  const span = range.max - range.min;
  const fraction = (v: number) => (Math.min(range.max, Math.max(range.min, v)) - range.min) / span;
  const width = () => Math.max(1, track.current?.getBoundingClientRect().width ?? 1);

  const down = (e: React.PointerEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest(".fader-snap")) return;
    e.preventDefault();
    (e.currentTarget as HTMLElement).focus();
    const x0 = e.clientX;
    const v0 = value;
    const move = (m: PointerEvent) => {
      const w = width();
      const fine = m.altKey;
      const v = v0 + ((m.clientX - x0) / w) * span * (fine ? 0.2 : 1);
      let next = onRange(range, v, fine);
      if (!fine) {
        const near = snaps.find((p) => Math.abs((fraction(p) - fraction(v)) * w) <= SNAP_PX);
        if (near !== undefined) next = onRange(range, near, true);
      }
      onChange(next);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const key = (e: React.KeyboardEvent) => {
    const by = e.key === "ArrowRight" || e.key === "ArrowUp" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowDown" ? -1 : 0;
    if (by !== 0) onChange(onRange(range, onRange(range, value) + by * range.step));
    else if (e.key === "Home") onChange(range.home);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const roll = (e: React.WheelEvent) => {
    const delta = Math.abs(e.deltaY) >= Math.abs(e.deltaX) ? -e.deltaY : e.deltaX;
    let steps = 0;
    if (e.deltaMode !== 0 || Math.abs(delta) >= 50) steps = Math.sign(delta);
    else {
      wheel.current += delta;
      steps = Math.trunc(wheel.current / WHEEL_PX);
      wheel.current -= steps * WHEEL_PX;
    }
    if (steps === 0) return;
    const by = e.shiftKey ? Math.max(range.fine, range.step / 10) : range.step;
    onChange(onRange(range, value + steps * by, e.shiftKey));
  };

  return (
    <div
      className={`fader ${className ?? ""}`}
      role="slider"
      tabIndex={0}
      aria-label={label}
      aria-valuemin={range.min}
      aria-valuemax={range.max}
      aria-valuenow={value}
      data-tip={tip}
      onPointerDown={down}
      onDoubleClick={() => onChange(range.home)}
      onKeyDown={key}
      onWheel={roll}
    >
      <div className="fader-track" ref={track}>
        <div className="fader-fill" style={{ width: `${fraction(value) * 100}%` }} />
        <div className="fader-thumb" style={{ left: `${fraction(value) * 100}%` }} />
        {snaps.map((p) => (
          <button
            key={p}
            type="button"
            tabIndex={-1}
            className="fader-snap"
            style={{ left: `${fraction(p) * 100}%` }}
            aria-label={snapLabel(p)}
            data-tip={snapLabel(p)}
            onClick={() => onChange(onRange(range, p, true))}
          />
        ))}
      </div>
    </div>
  );
}
