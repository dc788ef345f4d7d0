import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { windowLabel } from "./transport/api";
import { i18n } from "./i18n";
import { App } from "./views/shell/App";
import { ErrorBoundary } from "./views/shell/ErrorBoundary";
import { JoystickPage } from "./views/joystick/JoystickPage";

const joystick = windowLabel === "joystick";

// The browser tests read the preview fields through this hook; a release build leaves it out.
if (!import.meta.env.KS_RELEASE) void import("./transport/devhook").then((hook) => hook.install());

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <ErrorBoundary label={joystick ? "joystick" : "app"}>{joystick ? <JoystickPage /> : <App />}</ErrorBoundary>
    </I18nextProvider>
  </StrictMode>,
);
