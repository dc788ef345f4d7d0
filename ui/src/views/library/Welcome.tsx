// The empty table before any library exists: how to start.
import { useTranslation } from "react-i18next";
import { renderMessage } from "../../i18n";
import { useStore } from "../../store";

export function Welcome() {
  const { t } = useTranslation();
  const daw = useStore((s) => s.daw);
  const add = () => void useStore.getState().addLibrary();
  let pt: React.ReactNode;
  switch (daw?.link) {
    case "connected":
      pt = t("welcome.ptConnected");
      break;
    case "sessionClosed":
      pt = t("welcome.ptOpenSession");
      break;
    case "error":
      pt = (
        <>
          {t("welcome.ptError")} <span className="welcome-error">{renderMessage(daw.error ?? "")}</span>
        </>
      );
      break;
    default:
      pt = t("welcome.ptOff");
  }
  return (
    <div className="welcome">
      <h2>{t("welcome.title")}</h2>
      <ol>
        <li>
          <span>{t("welcome.library")}</span>{" "}
          <button type="button" className="primary" onClick={add}>
            {t("welcome.libraryButton")}
          </button>
        </li>
        <li>{pt}</li>
        <li>{t("welcome.spot")}</li>
      </ol>
      <p className="welcome-note">{t("welcome.note")}</p>
    </div>
  );
}
