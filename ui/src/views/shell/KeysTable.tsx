// The window's keys as a table, grouped in the keys map's group order, each group's entries in
// map order; shown in the settings and in the help's keyboard chapter.
import { useTranslation } from "react-i18next";
import { KEY_GROUPS, keyMap } from "./keys";

export function KeysTable() {
  const { t } = useTranslation();
  return (
    <table className="keys-table">
      <thead>
        <tr>
          <th>{t("hotkeys.key")}</th>
          <th>{t("hotkeys.action")}</th>
        </tr>
      </thead>
      {KEY_GROUPS.map((group) => (
        <tbody key={group} data-group={group}>
          <tr className="keys-group">
            <th colSpan={2}>{t(`hotkeys.group.${group}`)}</th>
          </tr>
          {keyMap
            .filter((k) => k.group === group)
            .map((k) => (
              <tr key={k.action} data-action={k.action}>
                <td>
                  <kbd>{k.label}</kbd>
                </td>
                <td>{t(`hotkeys.do.${k.action}`)}</td>
              </tr>
            ))}
        </tbody>
      ))}
    </table>
  );
}
