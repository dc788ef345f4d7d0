// For the browser tests, in development and test builds only (a release build never loads it):
// the store's preview fields as plain values, and the sketches stored for the selected sound in
// order, so a test sees partial ones come before the final one; the new-collection dialog
// opened with given sounds, as the row menu opens it, for sounds no menu offers (outside files);
// and a way to show a given stretch, for checks of what the wave area draws there.
import { pageSignals, useStore } from "../store";

export function install(): void {
  const stored: Array<{ fileId: number | null; readyColumns: number; columns: number; readyColors: number; colors: number }> = [];
  useStore.subscribe((s, before) => {
    if (s.sketch && s.sketch !== before.sketch)
      stored.push({
        fileId: s.selectedId,
        readyColumns: s.sketch.meta.readyColumns,
        columns: s.sketch.meta.columns,
        readyColors: s.sketch.meta.readyColors,
        colors: s.sketch.meta.colors,
      });
  });
  (globalThis as Record<string, unknown>).__kestrunNewCollection = (fileIds: number[]) =>
    pageSignals.dispatchEvent(new CustomEvent("new-collection", { detail: fileIds }));
  (globalThis as Record<string, unknown>).__kestrunShowView = (view: { from: number; to: number }) =>
    useStore.getState().setView({ ...view, width: useStore.getState().view.width });
  (globalThis as Record<string, unknown>).__kestrunPreview = () => {
    const s = useStore.getState();
    return {
      selectedId: s.selectedId,
      sketches: stored.filter((x) => x.fileId === s.selectedId),
      detail: s.detail?.meta ?? null,
      levels: s.levels.length,
      view: s.view,
      selection: s.selection,
      syncTouched: s.syncTouched,
      syncSource: s.syncSource,
      playhead: s.playhead,
      playing: s.playing,
      channels: s.channels,
      swapLr: s.swapLr,
      reverse: s.reverse,
      gainDb: s.gainDb,
      pitchSemitones: s.pitchSemitones,
    };
  };
}
