// The main window's root: starts the store, follows the language and the window width, and
// mounts the layout.
import { useEffect } from "react";
import { setLanguage } from "../../i18n";
import { useStore } from "../../store";
import { Layout } from "./Layout";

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
  useEffect(() => setLanguage(language), [language]);
  useEffect(() => {
    void useStore.getState().init();
  }, []);
  useWindowWidth();
  return <Layout />;
}
