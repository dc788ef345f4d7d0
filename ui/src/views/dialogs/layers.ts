// What Escape (or a press outside) closes inside a dialog before the dialog itself: an open list,
// the glossary's pair editor. The innermost opened closes first.
const closers: Array<() => void> = [];

// Registers a closer; the returned function removes it again (harmless when already gone).
export function pushLayer(close: () => void): () => void {
  closers.push(close);
  return () => {
    const at = closers.lastIndexOf(close);
    if (at >= 0) closers.splice(at, 1);
  };
}

// Closes the innermost layer and answers true, or answers false when none is open.
export function closeLayer(): boolean {
  const close = closers.pop();
  if (!close) return false;
  close();
  return true;
}

// A dialog's own close, taken only when no layer inside it was open.
export const closingLayers = (close: () => void) => () => {
  if (!closeLayer()) close();
};
