// The main window's root: header with the message line, the version banner and the areas the
// views fill, each behind its own error boundary.
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { setLanguage } from "../i18n";
import { useStore } from "../store";
import { ErrorBoundary } from "./ErrorBoundary";
import { MessageLine } from "./MessageLine";

function SkewBanner() {
  const { t } = useTranslation();
  const skew = useStore((s) => s.skew);
  if (!skew) return null;
  return (
    <div className="skew-banner" role="status">
      <strong>{t("skew.title")}</strong> <span>{t("skew.message")}</span>{" "}
      <span className="skew-versions">{t("skew.versions", { frontend: skew.frontend, backend: skew.backend })}</span>
    </div>
  );
}

function Header() {
  const { t } = useTranslation();
  const mock = useStore((s) => s.mock);
  return (
    <header className="app-header">
      <span className="app-name">Kestrun</span>
      {mock && <span className="mock-badge">{t("header.mock")}</span>}
      <MessageLine />
    </header>
  );
}

function useWindowWidth() {
  useEffect(() => {
    const track = () => useStore.setState({ windowWidth: window.innerWidth });
    track();
    window.addEventListener("resize", track);
    window.addEventListener("focus", track);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(track);
    observer?.observe(document.documentElement);
    return () => {
      window.removeEventListener("resize", track);
      window.removeEventListener("focus", track);
      observer?.disconnect();
    };
  }, []);
}

export function App() {
  const language = useStore((s) => s.settings.language);
  const ready = useStore((s) => s.ready);
  useEffect(() => setLanguage(language), [language]);
  useEffect(() => {
    void useStore.getState().init();
  }, []);
  useWindowWidth();
  return (
    <div className="app" data-ready={ready}>
      <Header />
      <SkewBanner />
      <main className="app-body">
        <ErrorBoundary label="sidebar">
          <aside className="area-sidebar" />
        </ErrorBoundary>
        <ErrorBoundary label="results">
          <section className="area-results" />
        </ErrorBoundary>
        <ErrorBoundary label="info">
          <aside className="area-info" />
        </ErrorBoundary>
        <ErrorBoundary label="preview">
          <section className="area-preview" />
        </ErrorBoundary>
      </main>
    </div>
  );
}
