// The small dialogs of the sidebar: a name to change, and a question before something goes.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Modal } from "../shell/Modal";

// A name field with the name selected; Enter or the button saves a name that is not blank.
export function NameDialog({
  title,
  label,
  initial,
  hint,
  onSave,
  onClose,
}: {
  title: string;
  label: string;
  initial: string;
  hint?: string;
  onSave: (name: string) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [name, setName] = useState(initial);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const blank = name.trim() === "";
  const save = () => {
    if (blank) return;
    onSave(name);
    onClose();
  };
  return (
    <Modal onClose={onClose} label={title} className="name-dialog">
      <h2 className="modal-title">{title}</h2>
      <label className="field">
        <span className="field-label">{label}</span>
        <input
          ref={field}
          type="text"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              save();
            }
          }}
        />
      </label>
      {hint && <p className="modal-hint">{hint}</p>}
      <div className="modal-buttons">
        <button type="button" onClick={onClose}>
          {t("library.cancel")}
        </button>
        <button type="button" className="primary" disabled={blank} onClick={save}>
          {t("library.save")}
        </button>
      </div>
    </Modal>
  );
}

// A question with the cancel button focused and the danger button beside it.
export function ConfirmDialog({
  title,
  children,
  confirm,
  onConfirm,
  onClose,
}: {
  title: string;
  children: ReactNode;
  confirm: string;
  onConfirm: () => void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <Modal onClose={onClose} label={title} className="confirm-dialog">
      <h2 className="modal-title">{title}</h2>
      {children}
      <div className="modal-buttons">
        <button ref={cancel} type="button" onClick={onClose}>
          {t("library.cancel")}
        </button>
        <button
          type="button"
          className="danger"
          onClick={() => {
            onConfirm();
            onClose();
          }}
        >
          {confirm}
        </button>
      </div>
    </Modal>
  );
}
