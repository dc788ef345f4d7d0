// The history: what was heard, searched and spotted, by period and matching a query. A listen
// opens its sound and plays it, a search runs again (its ★ saves or unsaves it), a spot opens its
// sound with the spot's selection, sync point, mode and channels.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, errorMessage } from "../../transport/api";
import { i18n, keyed } from "../../i18n";
import { emptyFilter } from "../../model/filters";
import { asRow } from "../../model/rows";
import { useStore } from "../../store";
import { isCancelled, rowId } from "../../store/shared";
import type { FilterSet, Json } from "../../types";
import { Modal } from "../shell/Modal";
import { historyTime, spotDetails, spotLine } from "./format";
import { closingLayers } from "./layers";
import "./dialogs.css";
import { HelpButton } from "../help/HelpViewer";
import { entryMatches, entryOf } from "../shell/keys";

// The key that opened the history closes it, also from its search field.
const historyKey = (e: KeyboardEvent) => entryMatches(entryOf("history"), e, true);

export const HISTORY_DEBOUNCE_MS = 120;
const KINDS = ["listens", "searches", "spots"] as const;
const PERIODS = ["day", "week", "all"] as const;
type Kind = (typeof KINDS)[number];
type Period = (typeof PERIODS)[number];
const DAY_MS = 86_400_000;

const st = useStore.getState;
export const sinceOf = (period: Period, now: number) => (period === "day" ? now - DAY_MS : period === "week" ? now - 7 * DAY_MS : 0);
const num = (v: Json | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const filterOf = (entry: Record<string, Json>): FilterSet => ({ ...emptyFilter(), ...(asRow(entry.filter ?? null) as Partial<FilterSet>) });

function Time({ at }: { at: number }) {
  return <span className="history-time">{historyTime(at, Date.now(), i18n.language)}</span>;
}

function Listen({ entry }: { entry: Record<string, Json> }) {
  const { t } = useTranslation();
  const sound = asRow(entry.sound ?? null);
  const file = entry.file ?? null;
  const gone = file === null;
  return (
    <li className="history-row">
      <button
        type="button"
        className="history-open"
        disabled={gone}
        data-tip={gone ? t("history.unavailableTip") : t("history.listenTip")}
        onClick={() => {
          st().openHistory(false);
          st().openFile(file, { audition: true });
        }}
      >
        <Time at={num(entry.at)} />
        <span className="history-name">{String(sound.name ?? "")}</span>
        <span className="history-sub">{gone ? t("history.unavailable") : String(sound.relPath ?? "")}</span>
      </button>
    </li>
  );
}

function Search({ entry }: { entry: Record<string, Json> }) {
  const { t } = useTranslation();
  const id = num(entry.id);
  const filter = filterOf(entry);
  const query = filter.query.trim();
  const starId = useStore((s) => s.historyStars[String(id)]);
  const lit = useStore((s) => starId !== undefined && s.savedSearches.some((r) => rowId(r) === starId));
  const found = num(entry.found);
  return (
    <li className="history-row">
      <button
        type="button"
        className="history-open"
        data-tip={t("history.searchTip")}
        onClick={() => {
          st().openHistory(false);
          void st().repeatSearch(filter);
        }}
      >
        <Time at={num(entry.at)} />
        <span className="history-name">{query || t("history.filtersOnly")}</span>
        <span className="history-sub">{t(entry.capped === true ? "history.foundCapped" : "history.found", { count: found })}</span>
      </button>
      <button
        type="button"
        className={`history-star${lit ? " on" : ""}`}
        aria-pressed={lit}
        aria-label={t(lit ? "history.unsaveTip" : "history.save")}
        data-tip={t(lit ? "history.unsaveTip" : "history.saveTip")}
        onClick={async () => {
          const name = query || "—";
          const saved = await st().toggleHistoryStar(id, filter);
          if (saved !== lit) st().notify(keyed(saved ? "history.saved" : "history.unsaved", { name }), "success");
        }}
      >
        ★
      </button>
    </li>
  );
}

function Spot({ entry }: { entry: Record<string, Json> }) {
  const { t } = useTranslation();
  const spot = entry.spot ?? null;
  const s = asRow(spot);
  const file = entry.file ?? null;
  const gone = file === null;
  const details = spotDetails(spot);
  const open = () => {
    const channels = asRow(s.channels ?? null);
    const enabled = Array.isArray(channels.enabled) ? channels.enabled.filter((c): c is number => typeof c === "number") : [];
    st().openHistory(false);
    st().openFile(file, {
      audition: false,
      selection: { start: num(s.selectionStart), end: num(s.selectionEnd), sync: num(s.syncPoint) },
      mode: typeof s.mode === "string" ? s.mode : undefined,
      channels: enabled.length === 0 ? null : { enabled, sumMono: channels.sumMono === true },
    });
  };
  return (
    <li className="history-row">
      <button type="button" className="history-open" disabled={gone} data-tip={gone ? t("history.unavailableTip") : t("history.spotTip")} onClick={open}>
        <Time at={num(entry.at)} />
        <span className="history-name">{String(asRow(s.sound ?? null).name ?? "")}</span>
        <span className="history-sub">
          {gone && `${t("history.unavailable")} · `}
          {spotLine(spot, file)}
        </span>
        {details && <span className="history-details">{details}</span>}
      </button>
    </li>
  );
}

export function HistoryDialog() {
  const { t } = useTranslation();
  const [kind, setKind] = useState<Kind>("listens");
  const [period, setPeriod] = useState<Period>("week");
  const [query, setQuery] = useState("");
  const [shown, setShown] = useState<{ kind: Kind; entries: Json[] } | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const asked = useRef(0);
  const close = () => st().openHistory(false);

  useEffect(() => field.current?.focus(), []);

  useEffect(() => {
    const seq = ++asked.current;
    const ask = async () => {
      try {
        const answer = asRow(await api.listHistory(kind, sinceOf(period, Date.now()), query));
        if (seq !== asked.current || (typeof answer.kind === "string" && answer.kind !== kind)) return;
        setShown({ kind, entries: Array.isArray(answer.entries) ? answer.entries : [] });
      } catch (e) {
        if (seq === asked.current && !isCancelled(e)) st().notify(errorMessage(e), "warn");
      }
    };
    if (query === "") {
      void ask();
      return;
    }
    const timer = setTimeout(() => void ask(), HISTORY_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [kind, period, query]);
  useEffect(
    () => () => {
      asked.current = -1;
    },
    [],
  );

  const entries = shown?.kind === kind ? shown.entries.map(asRow) : [];
  const Row = kind === "listens" ? Listen : kind === "searches" ? Search : Spot;
  return (
    <Modal onClose={closingLayers(close)} label={t("history.title")} className="history-dialog" passKeys={historyKey}>
      <header className="dialog-head">
        <h2 className="modal-title">{t("history.title")}</h2>
        <HelpButton topic="history" label={t("history.title")} />
        <button type="button" className="dialog-x" aria-label={t("history.close")} data-tip={t("history.closeTip")} onClick={close}>
          ×
        </button>
      </header>
      <div className="history-tools">
        <div className="history-tabs" role="tablist">
          {KINDS.map((k) => (
            <button key={k} type="button" role="tab" aria-selected={k === kind} className={`history-tab${k === kind ? " on" : ""}`} onClick={() => setKind(k)}>
              {t(`history.tabs.${k}`)}
            </button>
          ))}
        </div>
        <div className="history-periods" role="group" aria-label={t("history.period.label")}>
          <span>{t("history.period.label")}</span>
          {PERIODS.map((p) => (
            <button key={p} type="button" aria-pressed={p === period} className={`history-period${p === period ? " on" : ""}`} onClick={() => setPeriod(p)}>
              {t(`history.period.${p}`)}
            </button>
          ))}
        </div>
        <input
          ref={field}
          type="search"
          className="history-search"
          aria-label={t("history.search")}
          placeholder={t("history.searchPlaceholder")}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </div>
      <div className="dialog-body">
        {shown?.kind === kind && entries.length === 0 && <div className="dialog-empty">{t("history.empty")}</div>}
        <ul className="history-list">
          {entries.map((e, i) => (
            <Row key={`${kind}-${num(e.id)}-${i}`} entry={e} />
          ))}
        </ul>
      </div>
    </Modal>
  );
}
