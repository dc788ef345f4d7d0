// The header's message line: the current notification, or the selected sound; a click opens
// the log of every notification since the page loaded.
import { type RefObject, useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { wordsOf } from "../../i18n";
import { asRow } from "../../model/rows";
import { useStore, type Notification } from "../../store";
import { CoverImage, useSoundCover } from "../library/covers";

const two = (n: number) => String(n).padStart(2, "0");
export function clockText(stamp: number): string {
  const d = new Date(stamp);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function Dot({ severity }: { severity: Notification["severity"] }) {
  return <span className={`dot dot-${severity}`} aria-hidden="true" />;
}

// The area holds the line and the log: a press on the line toggles the log through its click,
// so only a press outside the whole area closes it.
function Log({ area, onClose }: { area: RefObject<HTMLDivElement | null>; onClose: () => void }) {
  const { t } = useTranslation();
  const notifications = useStore((s) => s.notifications);
  useEffect(() => {
    const press = (e: PointerEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("pointerdown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press);
      document.removeEventListener("keydown", key);
    };
  }, [area, onClose]);
  const newest = [...notifications].reverse();
  return (
    <div className="message-log" role="log">
      <div className="message-log-title">{t("display.log")}</div>
      {newest.length === 0 && <div className="message-log-empty">{t("display.empty")}</div>}
      {newest.map((n) => (
        <div className="message-log-row" key={n.id}>
          <span className="message-log-time">{clockText(n.stamp)}</span>
          <Dot severity={n.severity} />
          <span className="message-text">{wordsOf(n.source)}</span>
          {n.count > 1 && <span className="message-count">×{n.count}</span>}
        </div>
      ))}
    </div>
  );
}

export function MessageLine() {
  // The language is read so that a switch puts the message into the new one's words.
  const { t } = useTranslation();
  const message = useStore((s) => s.message);
  const words = message ? wordsOf(message.source) : "";
  const clearMessage = useStore((s) => s.clearMessage);
  const selectedRow = useStore((s) => s.selectedRow) as { name?: string; libraryName?: string; relPath?: string } | null;
  // A search that finds nothing keeps the sound in the sound panel, but the line does not go on
  // naming a library sound that no result lists.
  const unlisted = useStore((s) => s.rows.length === 0 && s.selectedId !== null && s.selectedId >= 0);
  const coverOf = useSoundCover();
  const cover = selectedRow ? coverOf(asRow(selectedRow as never)) : null;
  const [logOpen, setLogOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const closeLog = useCallback(() => setLogOpen(false), []);
  const click = () => {
    if (message?.severity === "error") clearMessage(message.id);
    setLogOpen((open) => !open);
  };
  return (
    <div className="message-area" ref={area}>
      <button
        type="button"
        className="message-line"
        aria-label={t("display.label")}
        // A message cut by the header's width is read whole in its tip.
        data-tip={message ? words : undefined}
        data-tip-pos="bottom"
        onClick={click}
      >
        {message ? (
          <span className={`message message-${message.severity}`} data-severity={message.severity}>
            <Dot severity={message.severity} />
            <span className="message-text">{words}</span>
            {message.count > 1 && <span className="message-count">×{message.count}</span>}
          </span>
        ) : (
          selectedRow &&
          !unlisted && (
            <span className="message-sound">
              <CoverImage src={cover} className="message-thumb" />
              <span className="message-sound-name" title={selectedRow.name}>
                {selectedRow.name}
              </span>
              {selectedRow.libraryName !== undefined && (
                <span className="message-sound-place">
                  {" "}
                  {selectedRow.libraryName} · {selectedRow.relPath}
                </span>
              )}
            </span>
          )
        )}
      </button>
      {message?.action && (
        <button
          type="button"
          className="message-action"
          onClick={() => {
            message.action?.run();
            clearMessage(message.id);
          }}
        >
          {wordsOf(message.action.label)}
        </button>
      )}
      {logOpen && <Log area={area} onClose={closeLog} />}
    </div>
  );
}
