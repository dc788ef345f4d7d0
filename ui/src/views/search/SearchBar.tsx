// The search bar: voice input, the query field over its highlighting layer, save search, and
// the glossary expansions under it.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useStore } from "../../store";
import type { Json } from "../../types";
import { entryMatches, entryOf, pressInField } from "../shell/keys";
import { HelpButton } from "../help/HelpViewer";
import { queryPieces } from "./query";

const normal = (s: string) => s.normalize("NFC").toLowerCase().replaceAll("ё", "е");

interface Expansion {
  term: string;
  variants: string[];
  source: string;
}
const readExpansion = (j: Json): Expansion | null => {
  if (j === null || typeof j !== "object" || Array.isArray(j) || typeof j.term !== "string") return null;
  const variants = Array.isArray(j.variants) ? j.variants.filter((v): v is string => typeof v === "string") : [];
  return { term: j.term, variants, source: typeof j.source === "string" ? j.source : "" };
};

function Expansions() {
  const { t } = useTranslation();
  const terms = useStore((s) => s.expandedTerms);
  const addPair = useStore((s) => s.addPairFromExpansion);
  const list = terms.map(readExpansion).filter((e): e is Expansion => e !== null);
  if (list.length === 0) return null;
  return (
    <div className="expansions">
      <span className="expansions-label">{t("search.expanded")}</span>
      {list.map((e, i) => {
        const translit = e.source === "translit";
        const shown = e.variants.filter((v) => normal(v) !== normal(e.term));
        return (
          <span key={i} className={`chip${translit ? " translit" : ""}`}>
            <span className="chip-term">{e.term}</span>
            <span className="chip-arrow" data-tip={translit ? t("search.translit") : undefined}>
              {translit ? "≈" : "→"}
            </span>
            <span className="chip-variants">{shown.join(", ")}</span>
            {translit && (
              <button type="button" className="chip-add" data-tip={t("search.addPairTip")} onClick={() => void addPair(e.term, shown)}>
                {t("search.addPair")}
              </button>
            )}
          </span>
        );
      })}
    </div>
  );
}

function SaveSearchForm({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState(() => useStore.getState().filter.query.trim());
  const form = useRef<HTMLFormElement>(null);
  useEffect(() => {
    const press = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !form.current?.contains(e.target)) onClose();
    };
    document.addEventListener("mousedown", press, true);
    return () => document.removeEventListener("mousedown", press, true);
  }, [onClose]);
  const save = () => {
    const s = useStore.getState();
    onClose();
    void s.saveSearchAs(name, s.filter);
  };
  return (
    <form
      ref={form}
      className="save-search"
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Escape") onClose();
      }}
    >
      <label>
        <span>{t("saved.name")}</span>
        <input autoFocus value={name} placeholder={t("saved.namePlaceholder")} onChange={(e) => setName(e.target.value)} />
      </label>
      <p className="save-search-hint">{t("saved.saveHint")}</p>
      <div className="save-search-buttons">
        <button type="button" onClick={onClose}>
          {t("library.cancel")}
        </button>
        <button type="submit" className="primary">
          {t("library.save")}
        </button>
      </div>
    </form>
  );
}

function VoiceButtons() {
  const { t } = useTranslation();
  const listening = useStore((s) => s.speechListening);
  const error = useStore((s) => s.speechError);
  const language = useStore((s) => s.speechLanguage ?? s.settings.language);
  const toggle = useStore((s) => s.toggleSpeech);
  const setLanguage = useStore((s) => s.setSpeechLanguage);
  return (
    <>
      <button
        type="button"
        className={`mic${listening ? " listening" : ""}${error ? " failed" : ""}`}
        aria-pressed={listening}
        aria-label={listening ? t("search.micStop") : t("search.mic")}
        data-tip={listening ? t("search.micStopTip") : t("search.micTip")}
        data-tip-pos="bottom"
        onClick={toggle}
      >
        <svg width="12" height="14" viewBox="0 0 12 14" aria-hidden="true">
          <rect x="3.5" y="0.5" width="5" height="8" rx="2.5" fill="none" stroke="currentColor" />
          <path d="M1 6.5a5 5 0 0 0 10 0M6 11.5V13.5" fill="none" stroke="currentColor" />
        </svg>
      </button>
      <button
        type="button"
        className="mic-lang"
        aria-label={t("search.micLang")}
        data-tip={t("search.micLangTip")}
        data-tip-pos="bottom"
        onClick={() => setLanguage(language === "ru" ? "en" : "ru")}
      >
        {language === "ru" ? "ru" : "en"}
      </button>
    </>
  );
}

export function SearchBar() {
  const { t } = useTranslation();
  const query = useStore((s) => s.filter.query);
  const listening = useStore((s) => s.speechListening);
  const partial = useStore((s) => s.speechPartial);
  const saveSeq = useStore((s) => s.saveSearchSeq);
  const setQuery = useStore((s) => s.setQuery);
  const input = useRef<HTMLInputElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  const [saving, setSaving] = useState(false);
  const firstSeq = useRef(saveSeq);

  useEffect(() => {
    if (saveSeq !== firstSeq.current) setSaving(true);
  }, [saveSeq]);

  // Ctrl+F (or Super+F) anywhere, "/" outside a text field: to the query, text selected.
  // While voice input listens, Escape cancels and Enter or R stops, before anything else.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const s = useStore.getState();
      const plain = !e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey;
      if (s.speechListening) {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopImmediatePropagation();
          s.cancelSpeech();
          return;
        }
        if (plain && (e.key === "Enter" || e.key.toLowerCase() === "r" || e.code === "KeyR")) {
          e.preventDefault();
          e.stopImmediatePropagation();
          void s.stopSpeech();
          return;
        }
      }
      // The help has its own search field for the same keys.
      if (s.helpAnchor === null && entryMatches(entryOf("find"), e, pressInField(e))) {
        e.preventDefault();
        input.current?.focus();
        input.current?.select();
      }
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, []);

  const shown = listening && partial ? partial : query;
  return (
    <div className="search-area">
      <div className="search-bar">
        <VoiceButtons />
        <div className="query">
          <div ref={layer} className="query-layer" aria-hidden="true">
            {listening && partial ? (
              <span className="piece-speech">{partial}</span>
            ) : (
              queryPieces(query).map((p, i) => (
                <span key={i} className={`piece-${p.kind}`}>
                  {p.text}
                </span>
              ))
            )}
          </div>
          <input
            ref={input}
            className="query-input"
            type="text"
            role="searchbox"
            aria-label={t("search.label")}
            spellCheck={false}
            value={shown}
            readOnly={listening}
            placeholder={listening ? t("search.listening") : t("search.placeholder")}
            onChange={(e) => setQuery(e.target.value)}
            onScroll={(e) => {
              if (layer.current) layer.current.scrollLeft = e.currentTarget.scrollLeft;
            }}
            onKeyDown={(e) => {
              if (e.key === "Escape" && query !== "" && !listening) {
                e.preventDefault();
                e.stopPropagation();
                setQuery("");
              }
            }}
            onKeyUp={(e) => {
              if (layer.current) layer.current.scrollLeft = e.currentTarget.scrollLeft;
            }}
          />
          {query !== "" && !listening && (
            <button
              type="button"
              className="query-clear"
              aria-label={t("search.clear")}
              data-tip={t("search.clearTip")}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                setQuery("");
                input.current?.focus();
              }}
            >
              ×
            </button>
          )}
        </div>
        <HelpButton topic="search" label={t("search.label")} />
        <div className="save-search-anchor">
          <button type="button" className="save-search-button" data-tip={t("saved.saveTip")} data-tip-pos="bottom" onClick={() => setSaving(true)}>
            {t("saved.save")}
          </button>
          {saving && <SaveSearchForm onClose={() => setSaving(false)} />}
        </div>
      </div>
      <Expansions />
    </div>
  );
}
