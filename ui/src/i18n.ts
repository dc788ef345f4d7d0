// The text tables of both languages, the language switch and the rendering of coded messages.
import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import ru from "./texts/ru.json";
import en from "./texts/en.json";

export const i18n: I18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources: { ru: { translation: ru }, en: { translation: en } },
  lng: "ru",
  fallbackLng: "ru",
  // An empty text is a text: it is shown empty, never replaced by its key.
  returnEmptyString: true,
  returnNull: false,
  // Views insert every text as text, never as markup, so values go in unchanged.
  interpolation: { escapeValue: false },
  initAsync: false,
});

export const t = (key: string, values?: Record<string, unknown>): string => i18n.t(key, values) as string;

// A text kept by its key, so that it is put into words in the language current when it is shown;
// `after` follows the text as it is (a detail from the system).
export interface Keyed {
  key: string;
  values?: Record<string, unknown>;
  after?: string;
}
export const keyed = (key: string, values?: Record<string, unknown>): Keyed => ({ key, values });

// A message as kept: a key, or a string that may be a coded message.
export type MessageText = string | Keyed;

// The words of a kept message in the current language.
export const wordsOf = (text: MessageText): string =>
  typeof text === "string" ? renderMessage(text) : t(text.key, text.values) + (text.after ?? "");

export function setLanguage(language: string): void {
  if (i18n.language !== language) void i18n.changeLanguage(language);
}

export interface Coded {
  code: string;
  params: Record<string, string>;
}

// The coded message a string carries, or null for any other value.
export function parseCoded(text: unknown): Coded | null {
  if (typeof text !== "string" || !text.startsWith('{"code"')) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object") return null;
  const { code, params } = value as { code?: unknown; params?: unknown };
  if (typeof code !== "string") return null;
  const out: Record<string, string> = {};
  if (params !== null && typeof params === "object" && !Array.isArray(params)) {
    for (const [name, v] of Object.entries(params as Record<string, unknown>))
      out[name] = typeof v === "string" ? v : JSON.stringify(v);
  }
  return { code, params: out };
}

// The text under a key, or null when there is none or the key names a whole section.
function textOf(key: string, values: Record<string, unknown> = {}): string | null {
  if (!i18n.exists(key, values)) return null;
  const text: unknown = i18n.t(key, { ...values, returnObjects: true });
  return typeof text === "string" ? text : null;
}

// The text shown for a string that may be a coded message, in the current language.
export function renderMessage(text: string): string {
  const coded = parseCoded(text);
  if (!coded) return text;
  const key = `backend.${coded.code}`;
  const values: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(coded.params)) {
    values[name] = (name === "reason" ? textOf(`backend.${value}`) : null) ?? textOf(`backend.values.${name}.${value}`) ?? value;
  }
  if ("count" in coded.params) {
    const count = Number(coded.params.count);
    if (coded.params.count.trim() !== "" && Number.isFinite(count)) values.count = count;
  }
  return textOf(key, values) ?? `Something did not work (${coded.code})`;
}

// A number written with a decimal point, in the current language's form ("1,5" in Russian).
export const localDecimal = (text: string): string => (i18n.language === "ru" ? text.replace(/\./g, ",") : text);
