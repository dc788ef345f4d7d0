// The dialogs: settings and their file, the cache, the glossary, the history, the fade presets.
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { startHost } from "../host.mjs";
import { equal, errorNotices, expectText, makeFolders, messageShown, WAIT_MS, waitRows, withLibraries } from "./common.mjs";

// The settings dialog opened from the header.
async function openSettings(page) {
  await page.locator(".header-settings").click();
  await page.locator(".settings-dialog").waitFor({ timeout: WAIT_MS });
  return page.locator(".settings-dialog");
}

// A setting changed through the dialog's own controls: a list's option, a check box, or a field
// typed into and left with Enter.
async function change(scope, how, label, value) {
  if (how === "select") {
    await scope.getByRole("combobox", { name: label, exact: true }).click();
    await scope.page().getByRole("option", { name: value, exact: true }).click();
  } else if (how === "check") await scope.getByRole("checkbox", { name: label, exact: true }).click();
  else {
    const box = scope.getByRole("textbox", { name: label, exact: true });
    await box.fill(value);
    await box.press("Enter");
  }
}

// Escape until no dialog is left open.
async function closeDialogs(page) {
  for (let i = 0; i < 4 && (await page.locator(".modal-backdrop").count()) > 0; ++i) {
    await page.keyboard.press("Escape");
    await page.waitForTimeout(100);
  }
}

// The value at a dotted path of the settings file, or undefined while it cannot be read.
function storedSetting(file, path) {
  try {
    return path.split(".").reduce((o, k) => o?.[k], JSON.parse(readFileSync(file, "utf8")));
  } catch {
    return undefined;
  }
}

// Waits until every [path, value] of `want` is in the settings file.
async function settingsStored(file, want) {
  const until = Date.now() + WAIT_MS;
  let wrong = [];
  while (Date.now() < until) {
    wrong = want.filter(([path, value]) => JSON.stringify(storedSetting(file, path)) !== JSON.stringify(value));
    if (wrong.length === 0) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`settings.json holds ${JSON.stringify(wrong.map(([path, value]) => [path, storedSetting(file, path), "wanted", value]))}`);
}

export const cases = () => [
  [
    "each setting changed once in the dialog is in settings.json as sanitised; the language switch re-renders",
    async (page) => {
      const fresh = await startHost();
      try {
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        const dialog = await openSettings(page);
        const fields = [
          ["select", "Шрифт имён", "Обычный", "nameFont", "sans"],
          ["select", "Вид звука", "Волна", "previewMode", "wave"],
          ["check", "Слушать звук при выборе", null, "autoAudition", false],
          ["check", "Слушать с места щелчка", null, "playOnClick", false],
          ["select", "Пробел после стопа", "С начала выделения", "spaceAfterStop", "fromStart"],
          ["select", "Защита от щелчков", "Выкл.", "clickGuard", "off"],
          ["text", "Шаги громкости, дБ", "−6; −3, 0", "gainSnapsDb", [-6, -3, 0]],
          ["text", "Шаги высоты, полутоны", "30 -1.234", "pitchSnaps", [-1.23, 24]],
          ["text", "Предел кэша, ГБ", "2,5", "cacheLimitGb", 2.5],
          ["text", "Хранить историю, дней", "400", "historyDays", 365],
          ["text", "Хендлы", "120", "handles.ms", 120],
          ["select", "Единица хендлов", "кадры", "handles.unit", "frames"],
          ["check", "Весь файл", null, "handles.wholeFile", true],
          ["check", "Повтор при заливке", null, "fillRepeat", true],
          ["text", "Пресет фейд-ина", "  Mine In  ", "fades.fadeInPreset", "Mine In"],
          ["text", "Пресет фейд-аута", " ", "fades.fadeOutPreset", null],
          ["check", "Огибающая", null, "envelope.enabled", true],
          ["text", "Длина, мс", "12", "envelope.ms", 12],
          ["select", "Форма", "Линейная", "envelope.shape", "linear"],
          ["check", "Нормализация", null, "normalize.enabled", true],
          ["text", "Уровень, дБ", "−30", "normalize.targetDbfs", -24],
          ["select", "Соседние клипы", "Ставить поверх", "neighbours", "overlay"],
          ["select", "Стерео на моно-дорожку", "Правый канал", "channelFit.stereoToMono", "right"],
          ["select", "5.1 на стерео-дорожку", "Понижение", "channelFit.surroundToStereo", "downmix"],
          ["select", "5.1 на моно-дорожку", "Центральный канал", "channelFit.surroundToMono", "centre"],
          ["text", "Очистить старое", "5000", "cacheGentleDays", 3650],
          ["check", "Клавиши джойстика везде", null, "globalJoystick.enabled", false],
        ];
        for (const [how, label, value] of fields) await change(dialog, how, label, value);
        // The three fade profiles each have their own length, unit and placement.
        await change(dialog.locator(".fade-sync"), "text", "Длина фейда", "3");
        await change(dialog.locator(".fade-sync"), "check", "Как хендлы");
        await change(dialog.locator(".fade-fill"), "select", "Где фейд", "Внутри");
        await change(dialog.locator(".fade-crossfade"), "select", "Единица фейдов", "мс");
        await dialog.getByRole("slider", { name: "Яркость спектрограммы" }).press("ArrowRight");
        const file = join(fresh.dataDir, "settings.json");
        await settingsStored(file, [
          ...fields.map(([, , , path, want]) => [path, want]),
          ["fades.sync.length", 3],
          ["fades.sync.likeHandles", true],
          ["fades.fill.placement", "minus"],
          ["fades.crossfade.unit", "ms"],
          ["spectroBrightness", 1.25],
        ]);
        await change(dialog, "select", "Язык", "English");
        await expectText(page, ".settings-dialog .modal-title", "Settings");
        await expectText(page, ".header-settings", "Settings");
        await settingsStored(file, [["language", "en"]]);
        await closeDialogs(page);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the cache panel clears and shows the bytes freed; a queued folder answer to Choose shows the export folder",
    async (page) => {
      const fresh = await startHost();
      try {
        await withLibraries(page, fresh, [dirname(fresh.sounds[0])], 2);
        await page.locator(".table-rows .tr", { hasText: "tone-440" }).click();
        await page.waitForFunction(() => globalThis.__kestrunPreview?.().detail !== null, null, { timeout: WAIT_MS });
        const dialog = await openSettings(page);
        const total = dialog.locator(".cache-total");
        await total.filter({ hasNotText: /^0 Б$/ }).waitFor({ timeout: WAIT_MS });
        await dialog.locator(".cache-parts").filter({ hasNotText: "подробные волны и спектры: 0 Б" }).waitFor({ timeout: WAIT_MS });
        await dialog.getByRole("button", { name: "Очистить всё", exact: true }).click();
        await messageShown(page, "Освобождено");
        const freed = await page.locator(".message-line .message-text").textContent();
        if (!/^Освобождено \d+(,\d)? (Б|КБ|МБ)$/.test(freed) || freed === "Освобождено 0 Б") throw new Error(`the message reads ${freed}`);
        // The panel reads the cache again: the detailed windows are gone (the sketch store's file
        // keeps its pages, so the total need not reach 0).
        await expectText(page, ".settings-dialog .cache-parts", "подробные волны и спектры: 0 Б");
        const out = join(fresh.dataDir, "..", "exported");
        mkdirSync(out);
        await fresh.control("dialog", { outcome: "chosen", paths: [out] });
        await dialog.getByRole("button", { name: "Выбрать…", exact: true }).click();
        await expectText(page, ".settings-dialog .export-folder", out);
        await settingsStored(join(fresh.dataDir, "settings.json"), [["exportFolder", out]]);
        await closeDialogs(page);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "a pair added in the glossary widens the next search of a generated library",
    async (page) => {
      const fresh = await startHost();
      try {
        const root = join(fresh.dataDir, "..");
        makeFolders(root, { words: ["zorblax-01", "zorblax-02", "wind-03"] });
        await withLibraries(page, fresh, [join(root, "words")], 3);
        await page.locator(".query-input").fill("хрюква");
        await page.locator(".table-empty").waitFor({ timeout: WAIT_MS });
        const dialog = await openSettings(page);
        await dialog.getByRole("button", { name: "Открыть глоссарий" }).click();
        const glossary = page.locator(".glossary-dialog");
        await glossary.waitFor({ timeout: WAIT_MS });
        await glossary.getByRole("button", { name: "Добавить пару" }).click();
        await glossary.getByRole("textbox", { name: "Русские слова" }).fill("хрюква");
        await glossary.getByRole("textbox", { name: "Английские слова" }).fill("zorblax");
        await glossary.getByRole("button", { name: "Сохранить", exact: true }).click();
        await messageShown(page, "Пара сохранена");
        await glossary.getByRole("searchbox").fill("хрюква");
        await glossary.locator(".glossary-row", { hasText: "zorblax" }).waitFor({ timeout: WAIT_MS });
        await waitRows(page, (n) => n.length === 2 && n.every((x) => x.startsWith("zorblax")), "rows of the widened search");
        await closeDialogs(page);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "a searches entry of the history repeats its search, and its star saves it, then unsaves it",
    async (page) => {
      const fresh = await startHost();
      try {
        await withLibraries(page, fresh, [dirname(fresh.sounds[0])], 2);
        await page.locator(".query-input").fill("tone");
        await waitRows(page, (n) => n.length === 1, "rows of tone");
        await page.locator(".query-input").fill("");
        await waitRows(page, (n) => n.length === 2, "every row again");
        await page.locator(".header-history").click();
        const history = page.locator(".history-dialog");
        await history.getByRole("tab", { name: "Поиски" }).click();
        await history.getByRole("searchbox").fill("tone");
        const row = history.locator(".history-row", { hasText: "tone" }).first();
        await row.waitFor({ timeout: WAIT_MS });
        await row.getByRole("button", { name: "Сохранить поиск" }).click();
        await messageShown(page, "Поиск «tone» сохранён");
        await page.locator(".area-sidebar", { hasText: "tone" }).waitFor({ timeout: WAIT_MS });
        await row.getByRole("button", { name: "Убрать из сохранённых поисков" }).click();
        await messageShown(page, "Поиск «tone» больше не сохранён");
        await row.locator(".history-open").click();
        await history.waitFor({ state: "detached", timeout: WAIT_MS });
        equal(await page.locator(".query-input").inputValue(), "tone", "the repeated query");
        await waitRows(page, (n) => n.length === 1 && n[0] === "tone-440", "rows of the repeated search");
        await closeDialogs(page);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "in mock mode an unknown preset name warns, and the installer reports what it did",
    async (page) => {
      const fresh = await startHost({ mock: true, prepare: (dir) => mkdirSync(join(dir, "mock", "Pro Tools", "Fade Presets"), { recursive: true }) });
      try {
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        const dialog = await openSettings(page);
        await dialog.getByRole("textbox", { name: "Пресет фейд-ина" }).fill("No Such Preset");
        await expectText(page, ".settings-dialog .preset-name .settings-hint", "В Pro Tools нет пресета с таким именем");
        await dialog.getByRole("button", { name: "Установить пресеты" }).click();
        await messageShown(page, "Пресеты установлены: KS Lin In, KS Lin Out, KS Equal Power");
        await dialog.getByRole("button", { name: "Установить пресеты" }).click();
        await messageShown(page, "Пресеты уже на месте");
        await closeDialogs(page);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "with the settings open ArrowDown selects the next row",
    async (page) => {
      const fresh = await startHost();
      try {
        await withLibraries(page, fresh, [dirname(fresh.sounds[0])], 2);
        await page.locator('.tr[data-index="0"]').click();
        await page.locator('.tr[data-index="0"][aria-selected="true"]').waitFor({ timeout: WAIT_MS });
        await openSettings(page);
        await page.keyboard.press("ArrowDown");
        await page.locator('.tr[data-index="1"][aria-selected="true"]').waitFor({ timeout: WAIT_MS });
        await page.keyboard.press("Escape");
        await page.locator(".settings-dialog").waitFor({ state: "detached", timeout: WAIT_MS });
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
];
