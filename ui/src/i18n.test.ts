import { afterEach, describe, expect, it } from "vitest";
import { i18n, parseCoded, renderMessage, setLanguage, t } from "./i18n";

const coded = (code: string, params: Record<string, unknown> = {}) => JSON.stringify({ code, params });

describe("renderMessage", () => {
  afterEach(() => setLanguage("ru"));

  it.each([
    ["en", coded("daw.tooManyTracks", { tracks: 3 }), "Several tracks are selected in Pro Tools (3) — select one"],
    [
      "ru",
      coded("spot.fadesFailed", { reason: "daw.noSession" }),
      "Клип на месте, но фейды не сделаны: В Pro Tools не открыта сессия",
    ],
    [
      "en",
      coded("spot.fadesFailed", { reason: "not a code" }),
      "The clip is in place, but the fades were not made: not a code",
    ],
    [
      "ru",
      coded("spot.fadeMissing", { count: "2", kind: "in", preset: "KS Lin In" }),
      "Фейд-ин не встали (2): Pro Tools не нашёл пресет «KS Lin In». Проверьте имя в настройках",
    ],
    [
      "ru",
      coded("spot.fadeMissing", { count: "5", kind: "out", preset: "P" }),
      "Фейд-аут не встали (5): Pro Tools не нашёл пресет «P». Проверьте имя в настройках",
    ],
    [
      "ru",
      coded("spot.fadeMissingNoPreset", { count: 21, kind: "cross" }),
      "Кроссфейд не встал. Проверьте края клипа в Pro Tools",
    ],
    [
      "en",
      coded("spot.fadeMissing", { count: "1", kind: "in", preset: "P" }),
      "Fade-in did not land: Pro Tools did not find the preset “P”. Check the name in Settings",
    ],
    [
      "en",
      coded("daw.formatMismatch", { channels: 2, track: "FX", format: "mono", hint: "oneChannel" }),
      "The sound has 2 channels, but track “FX” is mono: keep one channel on or turn on “Σ mono”",
    ],
    ["ru", coded("no.suchCode"), "Something did not work (no.suchCode)"],
    ["en", coded("spot"), "Something did not work (spot)"],
    ["en", coded("spot.fadesFailed", { reason: "values" }), "The clip is in place, but the fades were not made: values"],
    ["en", coded("no.suchCode"), "Something did not work (no.suchCode)"],
    ["ru", '{"code": broken', '{"code": broken'],
    ["en", '{"code":"x"', '{"code":"x"'],
    ["ru", '{"code":7,"params":{}}', '{"code":7,"params":{}}'],
    ["ru", "Поиск не удался: нет индекса", "Поиск не удался: нет индекса"],
    ["en", coded("app.notFolder", { path: "<b>&amp;</b>" }), "<b>&amp;</b> is not a folder. Choose a folder"],
  ])("%s %s", (language, text, shown) => {
    setLanguage(language);
    expect(renderMessage(text)).toBe(shown);
  });
});

describe("parseCoded", () => {
  it.each([
    [42, null],
    ['  {"code":"a","params":{}}', null],
    ['{"code":"a"}', { code: "a", params: {} }],
    ['{"code":"a","params":{"n":3,"b":true,"s":"x","z":null}}', { code: "a", params: { n: "3", b: "true", s: "x", z: "null" } }],
    ['{"code":"a","params":[1]}', { code: "a", params: {} }],
  ])("%s", (text, parsed) => {
    expect(parseCoded(text)).toEqual(parsed);
  });
});

describe("text tables", () => {
  afterEach(() => setLanguage("ru"));

  it("keeps an empty text empty and falls back to Russian", () => {
    i18n.addResource("en", "translation", "probe.empty", "");
    i18n.addResource("ru", "translation", "probe.onlyRu", "только по-русски");
    setLanguage("en");
    expect(t("probe.empty")).toBe("");
    expect(t("probe.onlyRu")).toBe("только по-русски");
  });

  it("interpolates values unchanged", () => {
    expect(t("roots.offline", { name: "A & <B>" })).toBe("Библиотека «A & <B>» недоступна. Подключите диск");
  });
});
