// The main page top to bottom: version banner, header, search bar, the workspace with its side
// panels around the results, the sound panel's and the status bar's places, and the shared layers.
import { useTranslation } from "react-i18next";
import { useShallow } from "zustand/react/shallow";
import { type Side } from "../../model/panels";
import { panelOf, shownPanels, useStore } from "../../store";
import { ResultsTable } from "../search/ResultsTable";
import { SearchBar } from "../search/SearchBar";
import { HelpButton, HelpHost } from "../help/HelpViewer";
import { InfoPanel } from "../info/InfoPanel";
import { DialogsHost } from "../dialogs/DialogsHost";
import { CollectionDialogHost } from "../library/Collections";
import { DropOverlay } from "../library/External";
import { Sidebar } from "../library/Sidebar";
import { SoundPanel } from "../preview/SoundPanel";
import { StatusBar } from "../status/StatusBar";
import { ContextMenuHost } from "./ContextMenu";
import { ErrorBoundary } from "./ErrorBoundary";
import { entryOf, useWindowKeys } from "./keys";
import { MessageLine } from "./MessageLine";
import { TooltipLayer } from "./Tooltip";
import "./theme.css";

function SkewBanner() {
  const { t } = useTranslation();
  const skew = useStore((s) => s.skew);
  if (!skew) return null;
  return (
    <div className="skew-banner" role="alert">
      <strong>{t("skew.title")}</strong> <span>{t("skew.message")}</span>{" "}
      <span className="skew-versions">{t("skew.versions", { frontend: skew.frontend, backend: skew.backend })}</span>
    </div>
  );
}

function PanelToggle({ side }: { side: Side }) {
  const { t } = useTranslation();
  const wanted = useStore((s) => panelOf(s, side).visible);
  const shown = useStore((s) => shownPanels(s)[side]);
  const toggle = useStore((s) => s.togglePanel);
  const autoHidden = wanted && !shown;
  return (
    <button
      type="button"
      className={`panel-toggle ${side}${shown ? " on" : ""}`}
      aria-pressed={shown}
      aria-label={t(side === "left" ? "panels.left" : "panels.right")}
      data-tip={t(side === "left" ? "panels.leftTip" : "panels.rightTip")}
      data-tip-pos="bottom"
      onClick={() => toggle(side)}
    >
      {side === "left" ? "◧" : "◨"}
      {autoHidden && <span className="auto-hidden-dot" data-tip={t("panels.autoHiddenTip")} />}
    </button>
  );
}

function Header() {
  const { t } = useTranslation();
  const mock = useStore((s) => s.mock);
  const joystickOpen = useStore((s) => s.joystickOpen);
  return (
    <header className="app-header">
      <span className="app-name">Kestrun</span>
      {mock && <span className="mock-badge">{t("header.mock")}</span>}
      <MessageLine />
      <div className="header-buttons">
        <PanelToggle side="left" />
        <PanelToggle side="right" />
        <HelpButton topic="panels" label={`${t("panels.left")} · ${t("panels.right")}`} />
        <button
          type="button"
          className={`joystick-toggle${joystickOpen ? " on" : ""}`}
          aria-pressed={joystickOpen}
          data-tip={t("header.joystickTip")}
          data-tip-pos="bottom"
          onClick={() => void useStore.getState().toggleJoystickWindow()}
        >
          {t("header.joystick")}
        </button>
        <button
          type="button"
          className="header-history"
          data-tip={t("header.historyTip")}
          data-tip-key={entryOf("history").label}
          data-tip-pos="bottom"
          onClick={() => useStore.getState().openHistory(true)}
        >
          {t("header.history")}
        </button>
        <button
          type="button"
          className="header-help"
          data-tip={t("header.helpTip")}
          data-tip-pos="bottom"
          onClick={() => useStore.getState().openHelp("start")}
        >
          {t("header.help")}
        </button>
        <button type="button" className="header-settings" data-tip={t("header.settingsTip")} data-tip-pos="bottom" onClick={() => useStore.getState().openSettings(true)}>
          {t("header.settings")}
        </button>
      </div>
    </header>
  );
}

// The panel's edge: dragging changes the width live and saves it on release.
function Resizer({ side }: { side: Side }) {
  const { t } = useTranslation();
  const down = (e: React.PointerEvent) => {
    e.preventDefault();
    const start = panelOf(useStore.getState(), side).width;
    const x0 = e.clientX;
    let last = start;
    const move = (m: PointerEvent) => {
      last = start + (side === "left" ? m.clientX - x0 : x0 - m.clientX);
      useStore.getState().setPanelWidth(side, last, false);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      useStore.getState().setPanelWidth(side, last, true);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return (
    <div
      className={`panel-resizer ${side}`}
      role="separator"
      aria-orientation="vertical"
      data-tip={t(side === "left" ? "panels.resizeLeft" : "panels.resizeRight")}
      onPointerDown={down}
    />
  );
}

export function Layout() {
  const shown = useStore(useShallow(shownPanels));
  const widths = useStore(useShallow((s) => ({ left: panelOf(s, "left").width, right: panelOf(s, "right").width })));
  const ready = useStore((s) => s.ready);
  useWindowKeys();
  return (
    <div className="app" data-ready={ready}>
      <SkewBanner />
      <Header />
      <ErrorBoundary label="search">
        <SearchBar />
      </ErrorBoundary>
      <main className="workspace">
        {shown.left && (
          <>
            <ErrorBoundary label="sidebar">
              <Sidebar width={widths.left} />
            </ErrorBoundary>
            <Resizer side="left" />
          </>
        )}
        <ErrorBoundary label="results">
          <section className="area-results">
            <ResultsTable />
          </section>
        </ErrorBoundary>
        {shown.right && (
          <>
            <Resizer side="right" />
            <ErrorBoundary label="info">
              <InfoPanel width={widths.right} />
            </ErrorBoundary>
          </>
        )}
      </main>
      <ErrorBoundary label="preview">
        <SoundPanel />
      </ErrorBoundary>
      <DropOverlay />
      <footer className="area-status">
        <StatusBar />
      </footer>
      <CollectionDialogHost />
      <DialogsHost />
      <HelpHost />
      <TooltipLayer />
      <ContextMenuHost />
    </div>
  );
}
