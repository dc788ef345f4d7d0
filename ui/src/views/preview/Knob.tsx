// A rotary knob for a value from 0 up: it turns from −135° to +135° over 0 to `full` and changes
// by one step per 4 px of vertical drag, per 24 px of wheel movement or per arrow key (the fine
// step with shift); a double click sets 0.
import { useRef } from "react";

export interface KnobScale {
  step: number;
  fine: number;
  max: number;
  full: number; // the value at which the dial is turned all the way
}

interface Props {
  scale: KnobScale;
  value: number;
  // `settled` is false while a drag goes on; the drag's release repeats its last value settled.
  onChange: (value: number, settled: boolean) => void;
  label: string;
  tip: string;
  disabled?: boolean;
}

const DRAG_PX = 4;
const WHEEL_PX = 24;

// `steps` steps (fine steps with `fine`) from `value`, on a whole number of them and in range.
export function knobStep(scale: KnobScale, value: number, steps: number, fine: boolean): number {
  const q = fine ? scale.fine : scale.step;
  const v = Math.round((value + steps * q) / q) * q;
  return Math.min(scale.max, Math.max(0, v));
}

export const knobAngle = (scale: KnobScale, value: number) => -135 + 270 * Math.min(1, Math.max(0, value / scale.full));

export function Knob({ scale, value, onChange, label, tip, disabled }: Props) {
  const wheel = useRef(0);
  const live = useRef(value);
  live.current = value;

  const down = (e: React.PointerEvent) => {
    if (disabled || e.button !== 0) return;
    e.preventDefault();
    (e.currentTarget as HTMLElement).focus();
    let y = e.clientY;
    let moved = false;
    const move = (m: PointerEvent) => {
      const steps = Math.trunc((y - m.clientY) / DRAG_PX);
      if (steps === 0) return;
      y -= steps * DRAG_PX;
      const next = knobStep(scale, live.current, steps, m.shiftKey);
      live.current = next;
      moved = true;
      onChange(next, false);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      if (moved) onChange(live.current, true);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const key = (e: React.KeyboardEvent) => {
    const by = e.key === "ArrowUp" || e.key === "ArrowRight" ? 1 : e.key === "ArrowDown" || e.key === "ArrowLeft" ? -1 : 0;
    if (disabled || by === 0) return;
    e.preventDefault();
    e.stopPropagation();
    onChange(knobStep(scale, value, by, e.shiftKey), true);
  };

  const roll = (e: React.WheelEvent) => {
    if (disabled) return;
    let steps: number;
    // Line or page deltas: one step per event.
    if (e.deltaMode !== 0) steps = -Math.sign(e.deltaY);
    else {
      wheel.current -= e.deltaY;
      steps = Math.trunc(wheel.current / WHEEL_PX);
      wheel.current -= steps * WHEEL_PX;
    }
    if (steps === 0) return;
    onChange(knobStep(scale, value, steps, e.shiftKey), true);
  };

  return (
    <div
      className={`knob${disabled ? " disabled" : ""}`}
      role="slider"
      tabIndex={disabled ? -1 : 0}
      aria-label={label}
      aria-disabled={disabled || undefined}
      aria-valuemin={0}
      aria-valuemax={scale.max}
      aria-valuenow={value}
      data-tip={tip}
      onPointerDown={down}
      onDoubleClick={() => !disabled && onChange(0, true)}
      onKeyDown={key}
      onWheel={roll}
    >
      <div className="knob-dial" style={{ transform: `rotate(${knobAngle(scale, value)}deg)` }}>
        <div className="knob-mark" />
      </div>
    </div>
  );
}
