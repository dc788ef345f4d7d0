// Workstation times in the page: a timeline position as hours, minutes, seconds and frames, and a
// length in the same units with the hours only when there are any.

export const NO_TIMECODE = "--:--:--:--";
export const NO_LENGTH = "--:--:--";

const two = (n: number) => String(n).padStart(2, "0");

// Whole seconds and the frame within the second, counted on whole samples so that a position
// exactly on a frame never rounds down to the frame before it.
function parts(samples: number, rate: number, fps: number): { seconds: number; frames: number } | null {
  if (!(rate > 0) || !(fps > 0) || !Number.isFinite(samples)) return null;
  const at = Math.max(0, Math.round(samples));
  const seconds = Math.floor(at / rate);
  const rest = at - seconds * rate;
  const frames = Math.min(Math.ceil(fps) - 1, Math.floor((rest * fps) / rate + 1e-9));
  return { seconds, frames };
}

// "01:00:12:08": two digits each, the hours modulo 24; dashes without a rate or frame rate.
export function timecodeText(samples: number, rate: number, fps: number): string {
  const p = parts(samples, rate, fps);
  if (!p) return NO_TIMECODE;
  const { seconds, frames } = p;
  return `${two(Math.floor(seconds / 3600) % 24)}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}:${two(frames)}`;
}

// "00:02:05" for two seconds and five frames; "01:00:02:05" once there is an hour.
export function lengthText(samples: number, rate: number, fps: number): string {
  const p = parts(samples, rate, fps);
  if (!p) return NO_LENGTH;
  const { seconds, frames } = p;
  const hours = Math.floor(seconds / 3600);
  const rest = `${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}:${two(frames)}`;
  return hours > 0 ? `${two(hours)}:${rest}` : rest;
}
