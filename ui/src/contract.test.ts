// The facade against the native command list, and the native message texts against their table.
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { makeCommands } from "./transport/commands";
import { renderMessage, setLanguage } from "./i18n";
import ru from "./texts/ru.json";
import en from "./texts/en.json";

const read = (path: string) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), "utf8");
const rows = (text: string) =>
  text
    .split("\n")
    .filter((l) => l !== "" && !l.startsWith("#"))
    .map((l) => l.split("\t"));

const camel = (name: string) => name.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

describe("command facade", () => {
  const contract = rows(read("../../app/contract/commands.tsv"));

  it("has one function per command of the contract and no other", () => {
    const facade = makeCommands(async () => null as never);
    expect(contract).toHaveLength(97);
    expect(Object.keys(facade).sort()).toEqual(contract.map(([name]) => camel(name)).sort());
  });

  it("sends each command under its own name with the contract's argument keys", async () => {
    const sent: Array<[string, string[]]> = [];
    const facade = makeCommands(async (name, args) => {
      sent.push([name, Object.keys(args ?? {})]);
      return null as never;
    }) as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    for (const [name, , args] of contract) {
      const keys = args === "-" ? [] : args.split(",").map((a) => a.split(":")[0]);
      sent.length = 0;
      await facade[camel(name)](...keys.map((_, i) => i + 1));
      expect(sent, name).toEqual([[name, keys]]);
    }
  });
});

function lookup(table: unknown, key: string): unknown {
  return key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], table);
}

function leaves(node: unknown, prefix: string, out: string[] = []): string[] {
  if (typeof node === "string") out.push(prefix);
  else for (const [k, v] of Object.entries(node as object)) leaves(v, prefix ? `${prefix}.${k}` : k, out);
  return out;
}

describe("native message texts", () => {
  const table = rows(read("../tests/backend-texts.tsv"));

  it("holds the 119 codes with their texts word for word in both languages", () => {
    expect(table).toHaveLength(119);
    for (const [code, russian, english] of table) {
      expect(lookup(ru, `backend.${code}`), code).toBe(russian);
      expect(lookup(en, `backend.${code}`), code).toBe(english);
    }
  });

  it("has no backend key beyond the table, and the same keys in both languages", () => {
    const codes = table.map(([code]) => `backend.${code}`).sort();
    expect(leaves(ru.backend, "backend").sort()).toEqual(codes);
    expect(leaves(en, "").sort()).toEqual(leaves(ru, "").sort());
  });
});

// Every "area.name" literal of the native sources outside their tests, in the areas the table
// knows: the codes the native side can send (and a few that are not codes at all).
function nativeCodes(areas: string[]): string[] {
  const found = new Set<string>();
  const literal = new RegExp(`"((?:${areas.join("|")})\\.[a-z][A-Za-z]*)"`, "g");
  for (const root of ["../../app/src", "../../libs"]) {
    const dir = fileURLToPath(new URL(root, import.meta.url));
    for (const path of readdirSync(dir, { recursive: true, encoding: "utf8" })) {
      if (!/\.(cpp|hpp)$/.test(path) || /(^|\/)(tests|fuzz|bench)\//.test(path)) continue;
      for (const m of readFileSync(`${dir}/${path}`, "utf8").matchAll(literal)) found.add(m[1]);
    }
  }
  return [...found].sort();
}

describe("every native code", () => {
  const table = rows(read("../tests/backend-texts.tsv"));
  const areas = [...new Set(table.map(([code]) => code.split(".")[0]))];
  // File names, and the one code the commands turn into the plain "cancelled" before it leaves.
  const notSent = new Set(["glossary.tsv", "index.html", "audio.cancelled"]);
  const codes = nativeCodes(areas).filter((c) => !notSent.has(c));

  afterEach(() => setLanguage("ru"));

  // "glossary.controlCharacter" reached the page without a text of its own.
  it.each(["ru", "en"])("has its text in %s", (language) => {
    expect(codes.length).toBeGreaterThan(100);
    setLanguage(language);
    const missing = codes.filter((code) => renderMessage(JSON.stringify({ code, params: { count: "2" } })).startsWith("Something did not work"));
    expect(missing).toEqual([]);
  });
});

describe("texts the shell shows", () => {
  it.each([
    ["header", 9],
    ["skew", 3],
    ["errorBoundary", 4],
    ["tip", 2],
    ["display", 4],
    ["roots", 2],
    ["spot", 2],
  ])("section %s has its %s keys in both languages", (section, count) => {
    for (const table of [ru, en]) expect(leaves(lookup(table, section), section)).toHaveLength(count);
  });

  it.each([
    ["roots.relocated", "Библиотека «{{name}}» найдена на {{path}}", "Library “{{name}}” found at {{path}}"],
    ["roots.offline", "Библиотека «{{name}}» недоступна. Подключите диск", "Library “{{name}}” is unavailable. Connect the disk"],
    ["spot.fadesLoading", "Фейды: Pro Tools загружает пресет…", "Fades: Pro Tools is loading the preset…"],
    ["spot.fadesDone", "Фейды на месте: {{count}}", "Fades in place: {{count}}"],
    ["hotkeys.movedTo", "→ {{track}}", "→ {{track}}"],
  ])("%s", (key, russian, english) => {
    expect([lookup(ru, key), lookup(en, key)]).toEqual([russian, english]);
  });
});
