// The glossary editor: the pairs matching the search field (the newest answer only), each
// edited, hidden, removed or restored; own pairs added; the user's pairs exported and imported.
// After each change the list and the main search run again.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, errorText } from "../../transport/api";
import { keyed, renderMessage, t as translate } from "../../i18n";
import { useStore } from "../../store";
import type { Json } from "../../types";
import { Modal } from "../shell/Modal";
import { DialogNote, tell, type Note } from "./fields";
import { closingLayers, pushLayer } from "./layers";
import "./dialogs.css";

export const GLOSSARY_DEBOUNCE_MS = 120;
export const GLOSSARY_LIMIT = 200;
export const SHOWN_PROBLEMS = 5;

interface Entry {
  ru: string[];
  en: string[];
  origin: string;
}
interface Page {
  pairs: number;
  terms: number;
  entries: Entry[];
  total: number;
}
interface Editing {
  ru: string;
  en: string;
  previous: string | null;
}

const st = useStore.getState;
const words = (v: Json | undefined) => (Array.isArray(v) ? v.filter((w): w is string => typeof w === "string") : []);
const obj = (v: Json | undefined): Record<string, Json> => (v !== null && typeof v === "object" && !Array.isArray(v) ? v : {});
const count = (v: Json | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function asPage(answer: Json): Page {
  const r = obj(answer);
  const entries = (Array.isArray(r.entries) ? r.entries : []).map((e) => {
    const x = obj(e);
    return { ru: words(x.ru), en: words(x.en), origin: typeof x.origin === "string" ? x.origin : "builtin" };
  });
  return { pairs: count(r.pairs), terms: count(r.terms), entries, total: count(r.total) };
}

// What an import answer shows: the counts, then at most five problems.
export function importNotices(answer: Json): Array<{ text: string; severity: "success" | "warn" }> {
  const r = obj(answer);
  const problems = Array.isArray(r.problems) ? r.problems.map(obj) : [];
  const out: Array<{ text: string; severity: "success" | "warn" }> = [
    { text: translate("glossary.imported", { added: count(r.added), replaced: count(r.replaced) }), severity: problems.length ? "warn" : "success" },
  ];
  for (const p of problems.slice(0, SHOWN_PROBLEMS))
    out.push({
      text: translate("glossary.importProblem", { line: count(p.line), reason: renderMessage(String(p.reason ?? "")) }),
      severity: "warn",
    });
  return out;
}

function Editor({ editing, onClose, onSaved }: { editing: Editing; onClose: () => void; onSaved: () => void }) {
  const { t } = useTranslation();
  const [ru, setRu] = useState(editing.ru);
  const [en, setEn] = useState(editing.en);
  const [problem, setProblem] = useState<Note | null>(null);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    first.current?.focus();
    return pushLayer(onClose);
  }, [onClose]);
  const submit = async () => {
    try {
      await api.glossarySet(ru, en, editing.previous);
    } catch (e) {
      tell(setProblem, errorText(e), "error");
      return;
    }
    st().notify(keyed("glossary.saved"), "success");
    onSaved();
  };
  return (
    <form
      className="glossary-editor"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label className="field">
        <span className="field-label">{t("glossary.ru")}</span>
        <input ref={first} type="text" value={ru} placeholder={t("glossary.ruPlaceholder")} onChange={(e) => setRu(e.target.value)} />
      </label>
      <label className="field">
        <span className="field-label">{t("glossary.en")}</span>
        <input type="text" value={en} placeholder={t("glossary.enPlaceholder")} onChange={(e) => setEn(e.target.value)} />
      </label>
      <div className="modal-hint">{t("glossary.editorHint")}</div>
      <DialogNote note={problem} />
      <div className="modal-buttons">
        <button type="button" onClick={onClose}>
          {t("glossary.cancel")}
        </button>
        <button type="submit" className="primary">
          {t("glossary.save")}
        </button>
      </div>
    </form>
  );
}

function Row({
  entry,
  onEdit,
  onChanged,
  onNote,
}: {
  entry: Entry;
  onEdit: (e: Editing) => void;
  onChanged: () => void;
  onNote: (note: Note) => void;
}) {
  const { t } = useTranslation();
  const [head, ...forms] = entry.ru;
  const act = async (run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (e) {
      tell(onNote, errorText(e), "error");
      return;
    }
    onChanged();
  };
  const button = (key: string, run: () => Promise<unknown>) => (
    <button type="button" className={`glossary-${key}`} data-tip={t(`glossary.${key}Tip`)} onClick={() => void act(run)}>
      {t(`glossary.${key}`)}
    </button>
  );
  return (
    <li className={`glossary-row origin-${entry.origin}`}>
      <span className="glossary-ru">
        <strong>{head}</strong>
        {forms.length > 0 && <span className="glossary-forms"> {forms.join(", ")}</span>}
      </span>
      <span className="glossary-arrow">↔</span>
      <span className="glossary-en">{entry.en.join(", ")}</span>
      {entry.origin !== "builtin" && <span className="glossary-badge">{t(`glossary.origin.${entry.origin}`)}</span>}
      <span className="glossary-actions">
        {entry.origin !== "hidden" && (
          <button
            type="button"
            className="glossary-edit"
            data-tip={t("glossary.editTip")}
            onClick={() => onEdit({ ru: entry.ru.join(", "), en: entry.en.join(", "), previous: head ?? null })}
          >
            {t("glossary.edit")}
          </button>
        )}
        {entry.origin === "builtin" && button("hide", () => api.glossarySet(entry.ru.join(", "), "", null))}
        {entry.origin === "user" && button("remove", () => api.glossaryRemove(head ?? ""))}
        {(entry.origin === "edited" || entry.origin === "hidden") && button("restore", () => api.glossaryRemove(head ?? ""))}
      </span>
    </li>
  );
}

export function GlossaryDialog() {
  const { t } = useTranslation();
  const [query, setQuery] = useState("");
  const [page, setPage] = useState<Page | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const asked = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const close = () => st().openGlossary(false);

  const load = useCallback(async (text: string) => {
    const seq = ++asked.current;
    try {
      const answer = await api.glossaryFind(text, GLOSSARY_LIMIT);
      if (seq === asked.current) setPage(asPage(answer));
    } catch (e) {
      if (seq === asked.current) tell(setNote, errorText(e), "error");
    }
  }, []);

  const schedule = useCallback(
    (text: string) => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        timer.current = null;
        void load(text);
      }, GLOSSARY_DEBOUNCE_MS);
    },
    [load],
  );

  useEffect(() => {
    field.current?.focus();
    schedule("");
    return () => {
      if (timer.current !== null) clearTimeout(timer.current);
      asked.current = -1;
    };
  }, [schedule]);

  // The list and the main search again after a change.
  const changed = () => {
    void load(query);
    void st().runSearch();
  };
  const closeEditor = useCallback(() => setEditing(null), []);

  const exportPairs = async () => {
    try {
      const path = await api.glossaryExport();
      if (typeof path === "string") tell(setNote, translate("glossary.exported", { path }), "success");
    } catch (e) {
      tell(setNote, errorText(e), "error");
    }
  };
  const importPairs = async () => {
    let answer: Json;
    try {
      answer = await api.glossaryImport();
    } catch (e) {
      tell(setNote, errorText(e), "error");
      return;
    }
    if (answer === null) return;
    const notices = importNotices(answer);
    for (const { text, severity } of notices) st().notify(text, severity);
    // The dialog shows the summary; the lines not taken are in the message log.
    setNote(notices[0]);
    changed();
  };

  const entries = page?.entries ?? [];
  return (
    <Modal onClose={closingLayers(close)} label={t("glossary.title")} className="glossary-dialog" passKeys>
      <header className="dialog-head">
        <h2 className="modal-title">{t("glossary.title")}</h2>
        {page && <span className="glossary-counts">{t("glossary.counts", { pairs: page.pairs, terms: page.terms })}</span>}
        <button type="button" className="dialog-x" aria-label={t("settings.close")} onClick={close}>
          ×
        </button>
      </header>
      <div className="glossary-tools">
        <input
          ref={field}
          type="search"
          className="glossary-search"
          aria-label={t("glossary.search")}
          placeholder={t("glossary.searchPlaceholder")}
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            schedule(e.target.value);
          }}
        />
        <button type="button" className="glossary-add" data-tip={t("glossary.addTip")} onClick={() => setEditing({ ru: query.trim(), en: "", previous: null })}>
          {t("glossary.add")}
        </button>
        <button type="button" className="glossary-export" data-tip={t("glossary.exportTip")} onClick={() => void exportPairs()}>
          {t("glossary.export")}
        </button>
        <button type="button" className="glossary-import" data-tip={t("glossary.importTip")} onClick={() => void importPairs()}>
          {t("glossary.import")}
        </button>
      </div>
      <DialogNote note={note} />
      {editing && (
        <Editor
          key={`${editing.previous ?? ""}|${editing.ru}`}
          editing={editing}
          onClose={closeEditor}
          onSaved={() => {
            setEditing(null);
            changed();
          }}
        />
      )}
      <div className="dialog-body">
        {page && entries.length === 0 && <div className="dialog-empty">{t("glossary.nothing")}</div>}
        <ul className="glossary-list">
          {entries.map((e, i) => (
            <Row key={`${e.ru[0] ?? ""}-${i}`} entry={e} onEdit={setEditing} onChanged={changed} onNote={setNote} />
          ))}
        </ul>
        {page && page.total > entries.length && (
          <div className="dialog-more">{t("glossary.more", { shown: entries.length, total: page.total })}</div>
        )}
      </div>
    </Modal>
  );
}
