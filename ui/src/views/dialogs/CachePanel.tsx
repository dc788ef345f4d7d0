// The cache: its size in two parts and its folder, shown in Finder, cleared all at once or of
// what has not been opened for some days. The size is read again after each clear.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, errorMessage, onSimulatedBackend } from "../../transport/api";
import { keyed } from "../../i18n";
import { useStore } from "../../store";
import { hasFileManager } from "../../store/start";
import { Field, save, st, TextField } from "./fields";
import { sizeText, wholeIn } from "./format";

interface Info {
  folder: string;
  detailsBytes: number;
  sketchesBytes: number;
}

const bytes = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

export function CachePanel() {
  const { t } = useTranslation();
  const days = useStore((s) => s.settings.cacheGentleDays);
  const fileManager = useStore(hasFileManager);
  const [info, setInfo] = useState<Info | null>(null);
  const [running, setRunning] = useState(false);
  const live = useRef(true);

  const read = useCallback(async () => {
    try {
      const r = (await api.cacheInfo()) as Record<string, unknown> | null;
      if (live.current && r && typeof r === "object")
        setInfo({ folder: String(r.folder ?? ""), detailsBytes: bytes(r.detailsBytes), sketchesBytes: bytes(r.sketchesBytes) });
    } catch (e) {
      st().notify(errorMessage(e), "warn");
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void read();
    return () => {
      live.current = false;
    };
  }, [read]);

  const clear = async (how: () => Promise<unknown>) => {
    setRunning(true);
    try {
      const freed = await how();
      st().notify(keyed("cache.freed", { size: sizeText(bytes(freed)) }), "success");
    } catch (e) {
      st().notify(errorMessage(e), "error");
    } finally {
      if (live.current) setRunning(false);
    }
    await read();
  };

  return (
    <div className="cache-panel">
      <Field label={t("cache.now")} hint={info ? t("cache.nowHint", { folder: info.folder }) : undefined}>
        <span className="cache-total">{info ? sizeText(info.detailsBytes + info.sketchesBytes) : "—"}</span>
        {info && (
          <span className="cache-parts">
            {t("cache.parts", { details: sizeText(info.detailsBytes), sketches: sizeText(info.sketchesBytes) })}
          </span>
        )}
        {fileManager && (
          <button type="button" className="cache-reveal" disabled={onSimulatedBackend()} onClick={() => api.revealCache().catch((e) => st().notify(errorMessage(e), "warn"))}>
            {t("cache.reveal")}
          </button>
        )}
      </Field>
      <Field label={t("cache.clear")} hint={t("cache.clearHint")}>
        <button type="button" className="cache-clear danger" disabled={running} onClick={() => void clear(api.clearCache)}>
          {t("cache.clearButton")}
        </button>
      </Field>
      <Field label={t("cache.gentle")} hint={t("cache.gentleHint")}>
        <TextField
          text={String(days)}
          label={t("cache.gentle")}
          className="cache-days"
          step={1}
          onCommit={(text) => save({ cacheGentleDays: wholeIn(text, 1, 3650, 30) })}
        />
        <button type="button" className="cache-gentle" disabled={running} onClick={() => void clear(api.clearCacheGently)}>
          {t("cache.gentleButton")}
        </button>
      </Field>
    </div>
  );
}
