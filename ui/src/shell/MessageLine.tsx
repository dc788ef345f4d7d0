// The header's message line: the current notification, or the selected sound; a click opens
// the log of every notification since the page loaded.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useStore, type Notification } from "../store";

const two = (n: number) => String(n).padStart(2, "0");
export function clockText(stamp: number): string {
  const d = new Date(stamp);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function Dot({ severity }: { severity: Notification["severity"] }) {
  return <span className={`dot dot-${severity}`} aria-hidden="true" />;
}

function Log({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const notifications = useStore((s) => s.notifications);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const press = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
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
  }, [onClose]);
  const newest = [...notifications].reverse();
  return (
    <div className="message-log" ref={ref} role="log">
      <div className="message-log-title">{t("display.log")}</div>
      {newest.length === 0 && <div className="message-log-empty">{t("display.empty")}</div>}
      {newest.map((n) => (
        <div className="message-log-row" key={n.id}>
          <span className="message-log-time">{clockText(n.stamp)}</span>
          <Dot severity={n.severity} />
          <span className="message-text">{n.text}</span>
          {n.count > 1 && <span className="message-count">×{n.count}</span>}
        </div>
      ))}
    </div>
  );
}

export function MessageLine() {
  const { t } = useTranslation();
  const message = useStore((s) => s.message);
  const clearMessage = useStore((s) => s.clearMessage);
  const selectedRow = useStore((s) => s.selectedRow) as { name?: string; libraryName?: string; relPath?: string } | null;
  const [logOpen, setLogOpen] = useState(false);
  const click = () => {
    if (message?.severity === "error") clearMessage(message.id);
    setLogOpen((open) => !open);
  };
  return (
    <div className="message-area">
      <button type="button" className="message-line" aria-label={t("display.label")} onClick={click}>
        {message ? (
          <span className={`message message-${message.severity}`} data-severity={message.severity}>
            <Dot severity={message.severity} />
            <span className="message-text">{message.text}</span>
            {message.count > 1 && <span className="message-count">×{message.count}</span>}
          </span>
        ) : (
          selectedRow && (
            <span className="message-sound">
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
          {message.action.label}
        </button>
      )}
      {logOpen && <Log onClose={() => setLogOpen(false)} />}
    </div>
  );
}
