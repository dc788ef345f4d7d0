// Replaces a root or an area that failed to render with a panel that can draw it again or copy
// a report of the failure.
import { Component, type ErrorInfo, type ReactNode, useEffect, useState } from "react";
import { t } from "../../i18n";

interface Props {
  label: string;
  children: ReactNode;
}

interface Caught {
  error: Error;
  componentStack: string | null;
}

export const COPIED_MS = 1500;

export function errorReport(label: string, error: Error, componentStack: string | null): string {
  const lines = [t("errorBoundary.title"), `context: ${label}`, `error: ${error.name}: ${error.message}`, "stack:", error.stack ?? ""];
  if (componentStack) lines.push("componentStack:", componentStack.replace(/^\n/, ""));
  return lines.join("\n");
}

function asError(value: unknown): Error {
  if (value instanceof Error) return value;
  return new Error(String(value));
}

function Panel({ label, caught, onContinue }: { label: string; caught: Caught; onContinue: () => void }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    const report = errorReport(label, caught.error, caught.componentStack);
    void navigator.clipboard?.writeText(report).then(
      () => setCopied(true),
      () => {},
    );
  };
  return (
    <div className="error-boundary" role="alert" data-area={label}>
      <div className="error-boundary-title">{t("errorBoundary.title")}</div>
      <div className="error-boundary-label">{label}</div>
      <div className="error-boundary-error">
        {caught.error.name}: {caught.error.message}
      </div>
      <div className="error-boundary-actions">
        <button type="button" title={t("tip.errorBoundary.continue")} onClick={onContinue}>
          {t("errorBoundary.continue")}
        </button>
        <button type="button" title={t("tip.errorBoundary.copy")} onClick={copy}>
          {t("errorBoundary.copyReport")}
        </button>
        {copied && <span className="error-boundary-copied">{t("errorBoundary.copied")}</span>}
      </div>
    </div>
  );
}

export class ErrorBoundary extends Component<Props, { caught: Caught | null }> {
  state: { caught: Caught | null } = { caught: null };

  static getDerivedStateFromError(error: unknown) {
    return { caught: { error: asError(error), componentStack: null } };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    this.setState({ caught: { error: asError(error), componentStack: info.componentStack ?? null } });
  }

  render() {
    const { caught } = this.state;
    if (!caught) return this.props.children;
    return <Panel label={this.props.label} caught={caught} onContinue={() => this.setState({ caught: null })} />;
  }
}
