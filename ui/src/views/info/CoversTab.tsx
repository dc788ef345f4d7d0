// The right panel's covers tab: the pack covers found by scanning, as a filter, in tiles whose
// size the fader sets.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { asRow } from "../../model/rows";
import { useStore } from "../../store";
import { CoverImage } from "../library/covers";
import { Fader } from "../preview/Fader";
import type { FaderRange } from "../preview/values";

export const TILE_RANGE: FaderRange = { min: 40, max: 160, step: 8, fine: 2, home: 72 };
// A drag of the fader changes the size on every move; the settings are written once it rests.
export const TILE_SAVE_MS = 300;

function useTileSize(): [number, (size: number) => void] {
  const size = useStore((s) => s.settings.coverTileSize);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const save = () => {
    pending.current = null;
    const s = useStore.getState();
    s.updateSettings({ coverTileSize: s.settings.coverTileSize });
  };
  useEffect(
    () => () => {
      if (pending.current === null) return;
      clearTimeout(pending.current);
      save();
    },
    [],
  );
  const change = (value: number) => {
    useStore.getState().updateSettings({ coverTileSize: Math.round(value) }, false);
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = setTimeout(save, TILE_SAVE_MS);
  };
  const shown = typeof size === "number" && Number.isFinite(size) ? Math.min(TILE_RANGE.max, Math.max(TILE_RANGE.min, size)) : TILE_RANGE.home;
  return [shown, change];
}

export function CoversTab() {
  const { t } = useTranslation();
  const covers = useStore((s) => s.packCovers);
  const urls = useStore((s) => s.packCoverUrls);
  const chosen = useStore(useShallow((s) => s.filter.covers));
  const [size, setSize] = useTileSize();
  const list = covers.map(asRow).filter((c) => typeof c.id === "number");
  return (
    <div className="covers-tab">
      <div className="covers-bar">
        <Fader
          range={TILE_RANGE}
          value={size}
          onChange={setSize}
          label={t("right.tileSize")}
          tip={t("right.tileSize")}
          snaps={[]}
          snapLabel={() => ""}
          className="tile-fader"
        />
        <button type="button" disabled={chosen.length === 0} onClick={() => useStore.getState().clearCovers()}>
          {t("right.reset")}
        </button>
      </div>
      {list.length === 0 ? (
        <div className="info-empty">{t("right.noCovers")}</div>
      ) : (
        <div className="cover-grid" style={{ gridTemplateColumns: `repeat(auto-fill, minmax(${size}px, 1fr))` }}>
          {list.map((c) => {
            const id = c.id as number;
            const on = chosen.includes(id);
            const label = String(c.label ?? "");
            const count = typeof c.count === "number" ? c.count : 0;
            return (
              <button
                key={id}
                type="button"
                className={`cover-tile${on ? " on" : ""}`}
                aria-pressed={on}
                aria-label={t("right.coverLabel", { name: label })}
                data-tip={`${label}\n${t("side.libraryFiles", { count })}`}
                onClick={(e) => useStore.getState().toggleCover(id, e.metaKey || e.ctrlKey)}
              >
                <CoverImage src={urls[id] ?? null} className="cover-picture" fallback={<span className="cover-none">?</span>} />
                <span className="cover-count">{count}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
