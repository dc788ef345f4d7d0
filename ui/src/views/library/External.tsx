// The outside files section (sounds opened from disk without joining a library), and files
// dropped on the window, which open as outside files.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { inWebview, onDrop } from "../../transport/api";
import { asRow } from "../../model/rows";
import { useStore } from "../../store";
import { Section } from "./Section";

const text = (v: unknown) => (typeof v === "string" ? v : "");

export function ExternalSection() {
  const { t } = useTranslation();
  const files = useStore((s) => s.externalFiles);
  const selectedId = useStore((s) => s.selectedId);
  const mock = useStore((s) => s.mock);
  const list = files.filter((f) => typeof asRow(f).id === "number");
  const extra = (
    <>
      <span className="side-count">{list.length}</span>
      <button
        type="button"
        className="side-button open-external"
        aria-label={t("side.openExternal")}
        data-tip={t("side.openExternalTip")}
        disabled={mock}
        onClick={() => void useStore.getState().chooseExternal()}
      >
        {/* As the libraries' add button: a word here leaves the title no room in Russian. */}
        +
      </button>
    </>
  );
  return (
    <Section side="left" id="external" title={t("side.external")} extra={extra} topic="external">
      {list.length === 0 ? (
        <div className="side-empty">{t("side.noExternal")}</div>
      ) : (
        <div className="external-list" role="list">
          {list.map((f) => {
            const r = asRow(f);
            const id = r.id as number;
            const on = id === selectedId;
            return (
              <div
                key={id}
                role="listitem"
                aria-current={on || undefined}
                className={`tree-row external-row${on ? " on" : ""}`}
                data-tip={`${text(r.folder)}/${text(r.relPath)}`}
                onClick={() => useStore.getState().openFile(f, { audition: true })}
              >
                <span className="tree-name">{text(r.name)}</span>
                <span className="external-ext">{text(r.ext)}</span>
              </div>
            );
          })}
        </div>
      )}
    </Section>
  );
}

const carriesFiles = (e: DragEvent) => e.dataTransfer?.types?.includes("Files") === true;

// Files dropped on the window open as outside files. In the application's webview an overlay
// shows while files are dragged over the window; outside it there is no overlay.
export function DropOverlay() {
  const { t } = useTranslation();
  const [over, setOver] = useState(false);
  useEffect(
    () =>
      onDrop((paths) => {
        setOver(false);
        void useStore.getState().openExternalPaths(paths);
      }),
    [],
  );
  useEffect(() => {
    if (!inWebview) return;
    // Enter and leave come for every element passed over: the overlay shows while more were
    // entered than left.
    let depth = 0;
    const enter = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      depth += 1;
      setOver(true);
    };
    const leave = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setOver(false);
    };
    const overWindow = (e: DragEvent) => {
      if (carriesFiles(e)) e.preventDefault();
    };
    const end = () => {
      depth = 0;
      setOver(false);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragleave", leave);
    window.addEventListener("dragover", overWindow);
    window.addEventListener("drop", end);
    window.addEventListener("dragend", end);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("dragover", overWindow);
      window.removeEventListener("drop", end);
      window.removeEventListener("dragend", end);
    };
  }, []);
  if (!over) return null;
  return (
    <div className="drop-overlay" role="status">
      <span>{t("external.drop")}</span>
    </div>
  );
}
