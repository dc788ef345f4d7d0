// The help viewer: the chapter menu, the chapter at its address, the search over all chapters,
// cross-links with a back button, and the "?" buttons that open it at a topic.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { keyed } from "../../i18n";
import { useTranslation } from "react-i18next";
import { api, errorMessage, errorText, onSimulatedBackend } from "../../transport/api";
import { useStore } from "../../store";
import { hasFileManager } from "../../store/start";
import type { BackendInfo } from "../../types";
import { chordMatches, entryOf } from "../shell/keys";
import { KeysTable } from "../shell/KeysTable";
import { Modal } from "../shell/Modal";
import { resolveAddress } from "./address";
import { TOPICS, type Topic } from "./chapters";
import { chapterOf, chaptersOf } from "./content";
import type { Block, HelpChapter, Inline } from "./parse";
import { searchHelp, type HelpHit } from "./search";
import "./help.css";

// Below this share of the content's height from its top, a section heading makes its section
// the current one while the reader scrolls.
export const TRACK_SHARE = 0.35;

// "1.0.0 (e8c6687)"; empty before the backend has answered.
export const versionText = (b: BackendInfo | null): string =>
  b && b.appVersion ? b.appVersion + (b.buildCommit ? ` (${b.buildCommit})` : "") : "";
// The product name and version, "Kestrun —" before the backend has answered.
export const productLine = (b: BackendInfo | null): string => `Kestrun ${versionText(b) || "—"}`;

// What a link does: another place in the help, a web or mail address opened outside, or
// nothing (shown as its text).
export function linkKind(target: string): "help" | "open" | "dead" {
  if (target.startsWith("help:")) return "help";
  if (/^https?:\/\/\S+$/i.test(target)) return "open";
  if (/^mailto:[^\s@?&#/]+@[^\s@?&#/]+$/i.test(target)) return "open";
  return "dead";
}

interface Ctx {
  go: (address: string) => void;
  version: string;
}

function runs(list: Inline[], ctx: Ctx): ReactNode[] {
  return list.map((r, i) => {
    switch (r.kind) {
      case "text":
        return r.text;
      case "strong":
        return <strong key={i}>{runs(r.runs, ctx)}</strong>;
      case "emphasis":
        return <em key={i}>{runs(r.runs, ctx)}</em>;
      case "code":
        return <code key={i}>{r.text}</code>;
      case "version":
        return <span key={i}>{ctx.version}</span>;
      case "draft":
        return <Draft key={i} inline />;
      case "keymap":
      case "logs":
        return null;
      case "link": {
        const kind = linkKind(r.target);
        const inner = runs(r.runs, ctx);
        if (kind === "dead") return <span key={i} className="help-dead-link">{inner}</span>;
        const target = r.target;
        return (
          <a
            key={i}
            href={kind === "help" ? `#${target.slice(5)}` : target}
            className={kind === "help" ? "help-link" : "help-link outside"}
            onClick={(e) => {
              e.preventDefault();
              if (kind === "help") ctx.go(target.slice(5));
              else api.openUrl(target).catch((err) => useStore.getState().notify(errorText(err), "error"));
            }}
          >
            {inner}
          </a>
        );
      }
    }
  });
}

function Draft({ inline = false }: { inline?: boolean }) {
  const { t } = useTranslation();
  return inline ? <span className="help-draft">{t("help.draft")}</span> : <p className="help-draft">{t("help.draft")}</p>;
}

// The log tools: the support report onto the clipboard, and the logs folder in the file manager.
function LogTools() {
  const { t } = useTranslation();
  const fileManager = useStore(hasFileManager);
  const [copying, setCopying] = useState(false);
  const copy = async () => {
    setCopying(true);
    try {
      const lines = Number(await api.copyLog());
      useStore.getState().notify(keyed("about.copied", { count: Number.isFinite(lines) ? lines : 0 }), "success");
    } catch (e) {
      useStore.getState().notify(errorMessage(e), "error");
    } finally {
      setCopying(false);
    }
  };
  return (
    <div className="help-log-tools">
      <button type="button" className="help-copy-log" disabled={copying} data-tip={t("about.copyLogTip")} onClick={() => void copy()}>
        {t("about.copyLog")}
      </button>
      {fileManager && (
        <button
          type="button"
          className="help-open-logs"
          disabled={onSimulatedBackend()}
          data-tip={t("about.openLogsTip")}
          onClick={() => api.openLogsFolder().catch((e) => useStore.getState().notify(errorMessage(e), "error"))}
        >
          {t("about.openLogs")}
        </button>
      )}
    </div>
  );
}

function blocks(list: Block[], ctx: Ctx): ReactNode[] {
  return list.map((b, i) => {
    switch (b.kind) {
      case "paragraph":
        return <p key={i}>{runs(b.runs, ctx)}</p>;
      case "subheading":
        return (
          <h3 key={i} data-anchor={b.anchor}>
            {runs(b.runs, ctx)}
          </h3>
        );
      case "list": {
        const items = b.items.map((item, j) => <li key={j}>{runs(item, ctx)}</li>);
        return b.ordered ? (
          <ol key={i} start={b.start}>
            {items}
          </ol>
        ) : (
          <ul key={i}>{items}</ul>
        );
      }
      case "table":
        return (
          <table key={i} className="help-table">
            <thead>
              <tr>
                {b.head.map((c, j) => (
                  <th key={j}>{runs(c, ctx)}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {b.rows.map((row, j) => (
                <tr key={j}>
                  {row.map((c, k) => (
                    <td key={k}>{runs(c, ctx)}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        );
      case "code":
        return <pre key={i}>{b.text}</pre>;
      case "quote":
        return (
          <div key={i} className="help-note">
            {blocks(b.blocks, ctx)}
          </div>
        );
      case "draft":
        return <Draft key={i} />;
      case "keymap":
        return <KeysTable key={i} />;
      case "logs":
        return <LogTools key={i} />;
    }
  });
}

function ChapterView({ chapter, ctx }: { chapter: HelpChapter; ctx: Ctx }) {
  return (
    <article className="help-chapter" data-chapter={chapter.id}>
      <h1>{chapter.title}</h1>
      {blocks(chapter.intro, ctx)}
      {chapter.sections.map((s) => (
        <section key={s.anchor} data-anchor={s.anchor}>
          <h2>{s.title}</h2>
          {blocks(s.blocks, ctx)}
        </section>
      ))}
    </article>
  );
}

function Hits({ hits, active, open }: { hits: HelpHit[]; active: number; open: (hit: HelpHit) => void }) {
  const { t } = useTranslation();
  if (hits.length === 0) return <p className="help-no-results">{t("help.noResults")}</p>;
  return (
    <div className="help-hits">
      <div className="help-hits-count">
        {t("help.results")}: {hits.length}
      </div>
      <ul role="listbox" aria-label={t("help.results")}>
        {hits.map((h, i) => (
          <li
            key={`${h.address}-${i}`}
            role="option"
            aria-selected={i === active}
            className={`help-hit${i === active ? " active" : ""}`}
            onClick={() => open(h)}
          >
            <div className="help-hit-place">
              {h.chapterTitle}
              {h.sectionTitle !== null && ` › ${h.sectionTitle}`}
            </div>
            <div className="help-hit-text">
              {h.before}
              <mark>{h.match}</mark>
              {h.after}
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

const FIND_CHORDS = entryOf("find").chords.filter((c) => c.meta || c.ctrl);

function HelpViewer({ address }: { address: string }) {
  const { t } = useTranslation();
  const language = useStore((s) => s.settings.language);
  const seq = useStore((s) => s.helpSeq);
  const history = useStore((s) => s.helpHistory);
  const backend = useStore((s) => s.backend);
  const chapterFor = (id: string) => chapterOf(language, id);
  const place = resolveAddress(address, chapterFor);
  const chapter = chapterFor(place.chapter);
  const all = useMemo(() => chaptersOf(language), [language]);

  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const hits = useMemo(() => searchHelp(query, all), [query, all]);
  const searching = query.trim() !== "";

  // The section the reader is in: the address's until they scroll, then the tracked one.
  const [tracked, setTracked] = useState<{ seq: number; section: string | null } | null>(null);
  const waiting = useRef(true);
  const section = tracked && tracked.seq === seq ? tracked.section : place.section;
  const current = tracked && tracked.seq === seq ? (section ? `${place.chapter}#${section}` : place.chapter) : address;

  const content = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const s = useStore.getState();
  // Where the reader was in each place Back can return to (by its depth in the history), and in
  // the chapter while the hits stand in its place.
  const scrolls = useRef<number[]>([]);
  const chapterScroll = useRef(0);
  const restore = useRef<number | null>(null);
  const go = (to: string) => {
    scrolls.current[history.length] = searching ? chapterScroll.current : (content.current?.scrollTop ?? 0);
    setQuery("");
    s.helpNavigate(to, current);
  };
  const goBack = () => {
    restore.current = scrolls.current[history.length - 1] ?? null;
    s.helpBack();
  };
  const ctx: Ctx = { go, version: versionText(backend) };

  // Every navigation scrolls to its anchor, or to the top, and tracking waits for the reader.
  useLayoutEffect(() => {
    const box = content.current;
    if (!box || searching) return;
    waiting.current = true;
    if (restore.current !== null) {
      box.scrollTop = restore.current;
      restore.current = null;
      return;
    }
    const target = place.anchor ? box.querySelector<HTMLElement>(`[data-anchor="${place.anchor}"]`) : null;
    box.scrollTop = target ? box.scrollTop + target.getBoundingClientRect().top - box.getBoundingClientRect().top : 0;
  }, [seq, place.chapter, place.anchor, searching]);

  // Each search's hits open at their top, not where the chapter was scrolled.
  useLayoutEffect(() => {
    if (searching && content.current) content.current.scrollTop = 0;
  }, [searching, query]);

  useEffect(() => content.current?.focus(), []);

  // Ctrl+F (Super+F too, where a keyboard sends it): to the help's own search field.
  useEffect(() => {
    const find = (e: KeyboardEvent) => {
      if (!FIND_CHORDS.some((c) => chordMatches(c, e))) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      field.current?.focus();
      field.current?.select();
    };
    window.addEventListener("keydown", find, true);
    return () => window.removeEventListener("keydown", find, true);
  }, []);

  const track = () => {
    const box = content.current;
    if (!box || waiting.current) return;
    if (box.scrollTop <= 0) {
      setTracked({ seq, section: null });
      return;
    }
    const top = box.getBoundingClientRect().top;
    const limit = box.clientHeight * TRACK_SHARE;
    for (const h of box.querySelectorAll<HTMLElement>("section[data-anchor] > h2")) {
      const y = h.getBoundingClientRect().top - top;
      if (y >= 0 && y <= limit) {
        setTracked({ seq, section: h.parentElement!.dataset.anchor ?? null });
        return;
      }
    }
  };
  const readerMoved = () => {
    waiting.current = false;
  };

  const openHit = (hit: HelpHit) => go(hit.address);
  const back = history.length > 0;

  return (
    <Modal
      className="help-dialog"
      label={t("help.windowTitle")}
      onClose={() => s.closeHelp()}
      onEscape={() => (query !== "" ? setQuery("") : s.closeHelp())}
    >
      <div className="help-head">
        <button
          type="button"
          className="help-back"
          disabled={!back}
          data-tip={t(back ? "help.backTip" : "help.backNone")}
          onClick={goBack}
        >
          ← {t("help.back")}
        </button>
        <span className="help-title">{t("help.title")}</span>
        <input
          ref={field}
          className="help-search"
          type="search"
          aria-label={t("help.searchPlaceholder")}
          placeholder={t("help.searchPlaceholder")}
          data-tip={t("help.searchTip")}
          value={query}
          onChange={(e) => {
            if (!searching) chapterScroll.current = content.current?.scrollTop ?? 0;
            setQuery(e.target.value);
            setActive(0);
          }}
          onKeyDown={(e) => {
            if (!searching) return;
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              const step = e.key === "ArrowDown" ? 1 : -1;
              setActive((a) => Math.min(hits.length - 1, Math.max(0, a + step)));
            } else if (e.key === "Enter" && hits[active]) {
              e.preventDefault();
              openHit(hits[active]);
            }
          }}
        />
        <button type="button" className="help-close" data-tip={t("help.closeTip")} onClick={() => s.closeHelp()}>
          {t("help.close")}
        </button>
      </div>
      <div className="help-body">
        <nav className="help-menu" aria-label={t("help.menu")}>
          <ul>
            {all.map((c) => {
              const here = c.id === place.chapter;
              return (
                <li key={c.id}>
                  <button
                    type="button"
                    className={`help-menu-chapter${here && section === null ? " current" : ""}`}
                    data-chapter={c.id}
                    aria-current={here ? "page" : undefined}
                    onClick={() => go(c.id)}
                  >
                    {c.title}
                  </button>
                  {here && (
                    <ul>
                      {c.sections.map((sec) => (
                        <li key={sec.anchor}>
                          <button
                            type="button"
                            className={`help-menu-section${sec.anchor === section ? " current" : ""}`}
                            data-section={sec.anchor}
                            aria-current={sec.anchor === section ? "location" : undefined}
                            onClick={() => go(`${c.id}#${sec.anchor}`)}
                          >
                            {sec.title}
                          </button>
                        </li>
                      ))}
                    </ul>
                  )}
                </li>
              );
            })}
          </ul>
        </nav>
        <div
          ref={content}
          className="help-content"
          tabIndex={-1}
          onScroll={track}
          onWheel={readerMoved}
          onPointerDown={readerMoved}
          onKeyDown={readerMoved}
          onTouchMove={readerMoved}
        >
          {searching ? <Hits hits={hits} active={active} open={openHit} /> : <ChapterView chapter={chapter} ctx={ctx} />}
        </div>
      </div>
      <footer className="help-footer">{productLine(backend)}</footer>
    </Modal>
  );
}

// The viewer, while the help has an address.
export function HelpHost() {
  const address = useStore((s) => s.helpAnchor);
  return address === null ? null : <HelpViewer address={address} />;
}

// A "?" beside a control: opens the help at the topic's section.
export function HelpButton({ topic, label, className = "" }: { topic: Topic; label: string; className?: string }) {
  const { t } = useTranslation();
  const tip = t("help.aboutSection", { label });
  return (
    <button
      type="button"
      className={`help-button${className ? ` ${className}` : ""}`}
      data-topic={topic}
      aria-label={tip}
      data-tip={tip}
      onClick={(e) => {
        e.stopPropagation();
        useStore.getState().openHelp(TOPICS[topic]);
      }}
    >
      ?
    </button>
  );
}
