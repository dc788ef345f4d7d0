// The three dialogs of the main window, each mounted while the store has it open.
import { useStore } from "../../store";
import { GlossaryDialog } from "./GlossaryDialog";
import { HistoryDialog } from "./HistoryDialog";
import { SettingsDialog } from "./SettingsDialog";

export function DialogsHost() {
  const settings = useStore((s) => s.settingsOpen);
  const glossary = useStore((s) => s.glossaryOpen);
  const history = useStore((s) => s.historyOpen);
  return (
    <>
      {settings && <SettingsDialog />}
      {history && <HistoryDialog />}
      {glossary && <GlossaryDialog />}
    </>
  );
}
