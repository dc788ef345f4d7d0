// The joystick window's root; its controls are built on top of this frame.
import { useEffect } from "react";
import { api } from "../../api";
import { setLanguage } from "../../i18n";

export function JoystickPage() {
  useEffect(() => {
    api
      .getSettings()
      .then((s) => setLanguage(s.language))
      .catch(() => {});
  }, []);
  return <div className="joystick-page" />;
}
