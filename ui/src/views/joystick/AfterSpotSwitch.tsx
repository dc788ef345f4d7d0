// What follows a spot: three toggle buttons, of which pressing the lit one turns it off. They
// never take the focus, so the joystick window leaves the keyboard where it was.
import { useTranslation } from "react-i18next";

export const AFTER_SPOT_MODES = ["down", "up", "right"] as const;
export type AfterSpotMode = (typeof AFTER_SPOT_MODES)[number];

interface Props {
  mode: string;
  onPress: (mode: AfterSpotMode) => void;
}

export function AfterSpotSwitch({ mode, onPress }: Props) {
  const { t } = useTranslation();
  return (
    <div className="after-spot" role="group" aria-label={t("afterSpot.title")}>
      {AFTER_SPOT_MODES.map((m) => (
        <button
          key={m}
          type="button"
          className={`after-spot-button${mode === m ? " on" : ""}`}
          aria-pressed={mode === m}
          data-tip={t(`afterSpot.${m}Tip`)}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => onPress(m)}
        >
          {t(`afterSpot.${m}`)}
        </button>
      ))}
    </div>
  );
}
