// The interface texts against their key list: presence in both languages, marks, plural forms,
// the fixed wordings and the shared vocabulary.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { i18n, setLanguage } from "../i18n";
import { competitors } from "./vocabulary";
import ru from "./ru.json";
import en from "./en.json";

const read = (path: string) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), "utf8");
const lines = (text: string) => text.split("\n").filter((l) => l !== "" && !l.startsWith("#"));

const keys = lines(read("./keys.txt"));
const keySet = new Set(keys);
const telling = lines(read("../../tests/telling-texts.tsv")).map((l) => l.split("\t"));
const notices = lines(read("../../tests/notice-keys.txt"));

function flatten(node: unknown, prefix = "", out = new Map<string, unknown>()): Map<string, unknown> {
  if (node !== null && typeof node === "object" && !Array.isArray(node)) {
    for (const [k, v] of Object.entries(node)) flatten(v, prefix ? `${prefix}.${k}` : k, out);
  } else out.set(prefix, node);
  return out;
}

const FORMS = { ru: ["one", "few", "many", "other"], en: ["one", "other"] } as const;
type Language = keyof typeof FORMS;
const tables: Record<Language, Map<string, unknown>> = { ru: flatten(ru), en: flatten(en) };
const PLURAL = /_(one|few|many|other)$/;
const baseOf = (key: string) => key.replace(PLURAL, "");
const interfaceKeys = (table: Map<string, unknown>) => [...table.keys()].filter((k) => !k.startsWith("backend."));
const pluralBases = [...new Set(interfaceKeys(tables.ru).filter((k) => PLURAL.test(k)).map(baseOf))];
const marks = (text: string) => [...new Set(text.match(/\{\{[^}]*\}\}/g) ?? [])].sort();
// The texts of a key: the one text, or every plural form it has.
const textsOf = (language: Language, key: string) =>
  [key, ...["one", "few", "many", "other"].map((f) => `${key}_${f}`)]
    .filter((k) => tables[language].has(k))
    .map((k) => String(tables[language].get(k)));

describe("key list", () => {
  it("holds the interface keys once each, the backend's apart", () => {
    expect(keys).toHaveLength(701);
    expect(keySet.size).toBe(keys.length);
    expect(keys.filter((k) => k.startsWith("backend."))).toEqual([]);
  });

  it("names every notification key and every fixed wording", () => {
    expect(notices).toHaveLength(54);
    expect(telling).toHaveLength(21);
    expect([...notices, ...telling.map(([k]) => k)].filter((k) => !keySet.has(k))).toEqual([]);
  });
});

describe.each(["ru", "en"] as const)("texts in %s", (language) => {
  const table = tables[language];

  it("have every listed key, plain or with all plural forms", () => {
    const missing = keys.filter((k) => !table.has(k) && !FORMS[language].every((f) => table.has(`${k}_${f}`)));
    expect(missing).toEqual([]);
  });

  it("are found by the translation function under every listed key", () => {
    setLanguage(language);
    const unresolved = keys.filter((k) => i18n.t(k, { count: 1 }) === k);
    setLanguage("ru");
    expect(unresolved).toEqual([]);
  });

  it("have no interface key outside the list, and none both plain and plural", () => {
    expect(interfaceKeys(table).filter((k) => !keySet.has(baseOf(k)))).toEqual([]);
    expect(pluralBases.filter((k) => table.has(k))).toEqual([]);
  });

  it("are non-empty strings that are not keys", () => {
    const bad = [...table].filter(
      ([k, v]) => typeof v !== "string" || v.trim() === "" || v === k || v === baseOf(k) || keySet.has(v),
    );
    expect(bad).toEqual([]);
  });

  it("open and close every mark", () => {
    const bad = [...table].filter(([, v]) => {
      const rest = String(v).replace(/\{\{[a-zA-Z]+\}\}/g, "");
      return rest.includes("{") || rest.includes("}");
    });
    expect(bad).toEqual([]);
  });

  it("quote names in the language's own quotation marks", () => {
    const foreign = language === "ru" ? /[“”"]/ : /[«»"]/;
    expect([...table].filter(([, v]) => foreign.test(String(v)))).toEqual([]);
  });
});

describe("both languages", () => {
  it("hold the same keys", () => {
    expect([...tables.en.keys()].sort()).toEqual([...tables.ru.keys()].sort());
  });

  it("carry the same marks in every text of a key", () => {
    const differ = keys.filter((k) => {
      const sets = [...textsOf("ru", k), ...textsOf("en", k)].map((t) => marks(t).join(" "));
      return new Set(sets).size !== 1;
    });
    expect(differ).toEqual([]);
  });

  it("give every text that takes a count either plural forms or a count the number does not inflect", () => {
    // "Files: 5" and "+5" read right for any number; "5 files" needs its forms.
    const plain = keys.filter((k) => tables.ru.has(k) && String(tables.ru.get(k)).includes("{{count}}"));
    const inflecting = plain.filter((k) =>
      (["ru", "en"] as const).some((l) => {
        const t = String(tables[l].get(k));
        return !/(: |\+)\{\{count\}\}/.test(t) && !/\{\{count\}\} (мс|ms)(?!\p{L})/u.test(t);
      }),
    );
    expect(inflecting).toEqual([]);
  });
});

describe("plural texts", () => {
  afterEach(() => setLanguage("ru"));

  it("exist where the wording follows the number", () => {
    expect(pluralBases).toEqual(
      expect.arrayContaining(["status.found", "history.found", "about.copied", "preview.fadeFrames"]),
    );
  });

  it.each(["ru", "en"] as const)("render the form of their language in %s for 1, 2, 5, 21 and 1.5", (language) => {
    setLanguage(language);
    const rules = new Intl.PluralRules(language);
    const wrong: string[] = [];
    for (const key of pluralBases) {
      for (const count of [1, 2, 5, 21, 1.5]) {
        const form = tables[language].get(`${key}_${rules.select(count)}`);
        const shown = i18n.t(key, { count, ms: 1, total: 1 }) as string;
        if (typeof form !== "string" || shown === key || shown.includes("{{") || !shown.includes(String(count)))
          wrong.push(`${key} ${count}: ${shown}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it.each([
    ["ru", "status.found", 1, "Найден 1 звук · 7 мс"],
    ["ru", "status.found", 3, "Найдено 3 звука · 7 мс"],
    ["ru", "status.found", 11, "Найдено 11 звуков · 7 мс"],
    ["ru", "status.found", 21, "Найден 21 звук · 7 мс"],
    ["ru", "status.found", 1.5, "Найдено 1.5 звука · 7 мс"],
    ["en", "status.found", 1, "1 sound found · 7 ms"],
    ["en", "status.found", 2, "2 sounds found · 7 ms"],
    ["ru", "about.copied", 2, "Журнал скопирован (2 строки) — вставьте его в письмо"],
    ["en", "about.copied", 1, "Log copied (1 line) — paste it into your message"],
  ])("%s %s with %s", (language, key, count, shown) => {
    setLanguage(language);
    expect(i18n.t(key, { count, ms: 7 })).toBe(shown);
  });
});

describe("fixed wordings", () => {
  // A plural key keeps the fixed wording in the form for five (Russian "many", English "other").
  const fixed = (language: Language, key: string) =>
    tables[language].get(key) ?? tables[language].get(`${key}_${language === "ru" ? "many" : "other"}`);

  it.each(telling)("%s", (key, russian, english) => {
    expect([fixed("ru", key), fixed("en", key)]).toEqual([russian, english]);
  });
});

describe("vocabulary", () => {
  it.each(["ru", "en"] as const)("in %s has no competing word anywhere", (language) => {
    const found = [...tables[language]].flatMap(([key, text]) => competitors(language, String(text)).map((w) => `${key}: ${w}`));
    expect(found).toEqual([]);
  });

  it.each([
    ["ru", "Добавьте Треки в коллекцию", ["Треки (say дорожка)", "коллекцию (say подборка)"]],
    ["ru", "Дорожка в подборке, электрекс", []],
    ["en", "Put the regions in a bin", ["bin (say collection)", "regions (say selection)"]],
    ["en", "Binary lanes", ["lanes (say track)"]],
  ])("the check in %s finds the competing words of “%s”", (language, text, words) => {
    expect(competitors(language as Language, text).sort()).toEqual([...words].sort());
  });
});
