// Browser checks of the built page: `vite preview` serves the build (KS_UI_OUT, else dist/) and
// Debian's headless Chromium opens it, on the simulated backend and on a stand-in for the test
// host that speaks the page's WebSocket messages (src/transport/ws.ts). Exit 77 (skipped) without a
// browser; every case runs, and the exit code tells whether all passed.
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { WebSocketServer } from "ws";
import { BROWSER, WAIT_MS } from "./browser.mjs";

const out = process.env.KS_UI_OUT ?? "dist";

if (!existsSync(BROWSER)) {
  console.log(`browser checks skipped: ${BROWSER} is missing (tools/setup installs Debian's chromium)`);
  process.exit(77);
}
if (!existsSync(join(out, "index.html"))) {
  console.error(`no built page in ${out}: build the target ui_build (or run npx vite build) first`);
  process.exit(1);
}

const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

async function startPreview() {
  const port = await freePort();
  const child = spawn(
    process.execPath,
    ["node_modules/vite/bin/vite.js", "preview", "--host", "127.0.0.1", "--port", String(port), "--strictPort"],
    { env: { ...process.env, KS_UI_OUT: out }, stdio: ["ignore", "pipe", "inherit"] },
  );
  await new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      if (seen.includes(String(port))) resolve();
    });
    child.once("exit", (code) => reject(new Error(`vite preview ended with ${code}`)));
  });
  return { child, base: `http://127.0.0.1:${port}/` };
}

const coded = (code, params = {}) => JSON.stringify({ code, params });

// A host on an older contract with a start-up error of two lines; lists are empty.
function startHost() {
  const answers = {
    get_backend_info: {
      appVersion: "1.0.0-beta.6",
      buildCommit: "e8c6687",
      ptslSdk: null,
      ipcVersion: 20,
      mock: false,
      startupError: `${coded("app.settingsDefaults")}\n${coded("app.indexOpenFailed", { path: "/srv/index" })}`,
      startupNotices: [],
    },
    get_settings: { language: "ru", auditionGainDb: 0, afterSpot: "none", joystickWindow: { open: false, x: null, y: null } },
    search: { rows: [], total: 0, totalCapped: false, tookMs: 0, expandedTerms: [] },
    joystick_window_open: false,
  };
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  const windows = [];
  server.on("connection", (socket) => {
    socket.on("message", (data) => {
      const m = JSON.parse(String(data));
      windows.push(m.window);
      const value = m.cmd in answers ? answers[m.cmd] : m.cmd.startsWith("list_") ? [] : null;
      socket.send(JSON.stringify({ id: m.id, ok: value }));
    });
  });
  return new Promise((resolve) =>
    server.on("listening", () => resolve({ server, windows, url: `ws://127.0.0.1:${server.address().port}/` })),
  );
}


// Every key a view may name: the interface keys, their plural forms and the native message codes.
function textKeys() {
  const keys = new Set(
    readFileSync("src/texts/keys.txt", "utf8")
      .split("\n")
      .filter((l) => l !== "" && !l.startsWith("#")),
  );
  const walk = (node, prefix) => {
    for (const [k, v] of Object.entries(node)) {
      const key = prefix ? `${prefix}.${k}` : k;
      if (typeof v === "string") {
        keys.add(key);
        keys.add(key.replace(/_(one|few|many|other)$/, ""));
      } else walk(v, key);
    }
  };
  walk(JSON.parse(readFileSync("src/texts/ru.json", "utf8")), "");
  return [...keys];
}
const KEYS = textKeys();
// The window's keys: one text per action of the key map, so one row each in the keys table.
const KEY_ACTIONS = Object.keys(JSON.parse(readFileSync("src/texts/ru.json", "utf8")).hotkeys.do).length;

// What the page shows in words (text, tips, labels, placeholders) that is a key rather than a
// text: a whole key, a key inside a sentence, a mark left without its value, or a code without
// a text of its own.
async function rawTexts(page) {
  return page.evaluate((keys) => {
    const known = new Set(keys);
    const sections = [...new Set(keys.map((k) => k.split(".")[0]))].join("|");
    const inside = new RegExp(`(?<![\\w.])(?:${sections})(?:\\.[A-Za-z_]+)+`, "g");
    const shown = [document.title];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) shown.push(node.textContent ?? "");
    for (const el of document.body.querySelectorAll("*"))
      for (const name of ["title", "aria-label", "placeholder", "alt", "data-tip"]) {
        const value = el.getAttribute(name);
        if (value !== null) shown.push(value);
      }
    const raw = [];
    for (const text of shown.map((t) => t.trim()).filter((t) => t !== "")) {
      const hits = (text.match(inside) ?? []).filter((m) => known.has(m));
      if (known.has(text) || hits.length || text.includes("{{") || text.includes("Something did not work ("))
        raw.push(text);
    }
    return raw;
  }, KEYS);
}

async function expectNoRawKey(page, where) {
  const raw = await rawTexts(page);
  if (raw.length) throw new Error(`${where} shows raw keys: ${JSON.stringify(raw)}`);
}

// The settings (with a list open and a preset warned about), the glossary with its editor, and
// each tab of the history, opened from the header.
async function dialogsWithoutRawKeys(page) {
  await page.locator(".header-settings").click();
  await page.locator(".settings-dialog").waitFor();
  await page.locator(".cache-total", { hasText: /\d/ }).waitFor();
  const preset = page.locator(".preset-name input").first();
  await preset.fill("No such preset");
  await page.locator(".preset-name .settings-hint.warn").waitFor();
  await page.locator(".settings-dialog .select-button").first().click();
  await page.locator(".select-list").waitFor();
  await expectNoRawKey(page, "the settings dialog");
  await page.keyboard.press("Escape");
  await page.locator(".select-list").waitFor({ state: "detached" });
  await page.locator(".open-glossary").click();
  await page.locator(".glossary-dialog .glossary-row").first().waitFor();
  await page.locator(".glossary-add").click();
  await page.locator(".glossary-editor").waitFor();
  await expectNoRawKey(page, "the glossary dialog");
  await page.keyboard.press("Escape");
  await page.locator(".glossary-editor").waitFor({ state: "detached" });
  await page.keyboard.press("Escape");
  await page.locator(".glossary-dialog").waitFor({ state: "detached" });
  await page.locator(".header-history").click();
  await page.locator(".history-dialog").waitFor();
  for (const tab of [0, 1, 2]) {
    await page.locator(".history-tab").nth(tab).click();
    await page.locator(".history-row").first().waitFor();
    await expectNoRawKey(page, `the history's tab ${tab}`);
  }
  await page.keyboard.press("Escape");
  await page.locator(".history-dialog").waitFor({ state: "detached" });
}

// The parts of the main window built so far, in one language over the simulated backend: the
// header with the message line and its log, the version banner, the notifications of events, the
// status bar, the sound panel with its spot row (plain and for a fill) and a spot's report, the
// menus, the side panels with the library menu, the collection dialog, each tab of the right
// panel, the settings, glossary and history dialogs, and the joystick page before and after a step.
const noRawKey = (language, badge) => async (page, base) => {
  const notices = ["app.settingsDefaults", "spot.fadesTimeout"].map((c) => `&simNotice=${encodeURIComponent(coded(c))}`);
  await page.goto(`${base}?simLanguage=${language}&simIpc=20${notices.join("")}`);
  await page.locator('.app[data-ready="true"]').waitFor();
  await expectText(page, ".mock-badge", badge);
  await page.evaluate(() => {
    const sim = globalThis.__kestrunSim;
    sim.emit("library://roots", [{ libraryId: 1, name: "Foley", kind: "relocated", from: "/a", to: "/b" }]);
    sim.emit("spot://fades-waiting", null);
    sim.emit("spot://fades", { total: 3, warnings: [], movedTo: "FX 2" });
    sim.emit("index://progress", { libraryId: 1, rootPath: "/sim/Foley", phase: "headers", count: 5, totalEstimate: 9, current: null });
    sim.emit("index://sketches", { count: 2, total: 7, running: true });
  });
  await page.locator(".status-scan").waitFor();
  await page.locator(".status-sketches").waitFor();
  await page.locator(".status-track").waitFor();
  await page.locator(".message-line .message-text").waitFor();
  await page.locator(".tr").first().waitFor();
  await expectNoRawKey(page, "the main window");
  await page.locator(".tr").first().click();
  await page.locator(".transport").waitFor();
  await page.locator(".spot-row").waitFor();
  await expectNoRawKey(page, "the sound panel");
  // A timeline range in Pro Tools turns the spot into a fill; the envelope takes the handles.
  await page.evaluate(() =>
    globalThis.__kestrunSim.emit("daw://state", {
      link: "connected", sessionName: "Sim", sampleRate: 48000, bitDepth: 24, frameRate: 25, cursor: 480000,
      selectionEnd: 600000, trackColor: "#4a90d9", targetTrack: "FX 1", trackError: null, error: null,
    }),
  );
  await page.locator(".spot-repeat").waitFor();
  await expectNoRawKey(page, "the spot row of a fill");
  await page.locator(".spot-button").click();
  await page.locator(".message-line .message-text", { hasText: "FX 1" }).waitFor();
  await expectNoRawKey(page, "the spot report");
  await page.locator(".spot-export").click();
  await expectNoRawKey(page, "the export without a folder");
  await page.locator(".tr-keyboard-button").click();
  await page.locator(".tr-keyboard").waitFor();
  await expectNoRawKey(page, "the pitch keyboard");
  await page.locator(".tr-pitch .tr-button", { hasText: "%" }).click();
  await page.locator(".tr-keyboard").waitFor({ state: "detached" });
  await expectNoRawKey(page, "the sound panel in percent");
  await page.locator(".table-header").click({ button: "right" });
  await page.locator(".menu").waitFor();
  await expectNoRawKey(page, "the column menu");
  await page.keyboard.press("Escape");
  await page.locator(".tr").first().click({ button: "right" });
  await page.locator(".menu").waitFor();
  await expectNoRawKey(page, "the row menu");
  await page.keyboard.press("Escape");
  await page.locator(".library-cell").first().click({ button: "right" });
  await page.locator(".menu").waitFor();
  await expectNoRawKey(page, "the library menu");
  await page.keyboard.press("Escape");
  await page.locator(".menu").waitFor({ state: "detached" });
  await page.locator(".new-collection").click();
  await page.locator(".collection-dialog").waitFor();
  await expectNoRawKey(page, "the collection dialog");
  await page.keyboard.press("Escape");
  await page.locator(".collection-dialog").waitFor({ state: "detached" });
  for (const tab of ["sound", "covers", "tags"]) {
    await page.locator(`.info-tab[data-tab="${tab}"]`).click();
    await page.locator(`.info-tab[data-tab="${tab}"][aria-selected="true"]`).waitFor();
    if (tab === "tags") await page.locator(".tag").first().waitFor();
    await expectNoRawKey(page, `the right panel's ${tab} tab`);
  }
  await page.locator(".save-search-button").click();
  await page.locator(".save-search").waitFor();
  await expectNoRawKey(page, "the save-search form");
  await page.keyboard.press("Escape");
  await page.locator(".query-input").fill("дверь");
  await page.locator(".expansions").waitFor();
  await expectNoRawKey(page, "the expansions");
  await page.locator(".message-line").click();
  await page.locator(".message-log").waitFor();
  if ((await page.locator(".message-log-row").count()) < 3) throw new Error("the log holds fewer messages than were sent");
  await expectNoRawKey(page, "the message log");
  await page.keyboard.press("Escape");
  await page.locator(".message-log").waitFor({ state: "detached" });
  await dialogsWithoutRawKeys(page);
  // The help at its start, the keyboard chapter with the keys table, a search and its results.
  await page.locator(".header-help").click();
  await page.locator('.help-chapter[data-chapter="start"]').waitFor();
  await expectNoRawKey(page, "the help");
  await page.locator(".help-menu-chapter").nth(13).click();
  await page.locator('.help-chapter[data-chapter="keyboard"] .keys-table').waitFor();
  await expectNoRawKey(page, "the help's keys table");
  const keyRows = await page.locator('.help-chapter[data-chapter="keyboard"] .keys-table tr[data-action]').count();
  if (keyRows !== KEY_ACTIONS) throw new Error(`the help's keys table shows ${keyRows} keys, not ${KEY_ACTIONS}`);
  if ((await page.locator(".help-draft").count()) !== 0) throw new Error("the keyboard chapter is still a draft");
  await page.locator(".help-search").fill(language === "ru" ? "клавиш" : "keys");
  await page.locator(".help-hit").first().waitFor();
  await expectNoRawKey(page, "the help's search results");
  await page.locator(".help-search").fill("qqqqxz");
  await page.locator(".help-no-results").waitFor();
  await expectNoRawKey(page, "the help's empty search");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await page.locator(".help-dialog").waitFor({ state: "detached" });
  await page.goto(`${base}?simLanguage=${language}&window=joystick`);
  await page.locator(".joy-arrow:not([disabled])").first().waitFor();
  await expectNoRawKey(page, "the joystick page");
  await page.locator(".joy-down").click();
  await page.locator(".joy-track", { hasText: "FX 2" }).waitFor();
  await page.locator(".after-spot-button").first().click();
  await page.locator(".after-spot-button.on").waitFor();
  await expectNoRawKey(page, "the joystick page after a step");
};

// The results table's rows against its scrollbars. An overlay bar takes no room from the
// scroller's box and lies over the bottom of its client area while the columns overflow sideways
// (WebKitGTK draws it 21 px thick); a classic bar takes its room out of the client area. Headless
// Chromium hides its bars, which lays them out as overlay ones; with its bars shown they are
// classic.
const OVERLAY_BAR_PX = 21;
const ROW_PX = 24;

// The row's box and the part of the scroller's client area that neither the sticky header nor a
// scrollbar covers.
const rowAndClearArea = (page, selector) =>
  page.evaluate(
    ([selector, bar]) => {
      const el = document.querySelector(".table-body");
      const row = document.querySelector(selector);
      if (!el || !row) return null;
      const cs = getComputedStyle(el);
      const top = el.getBoundingClientRect().top + parseFloat(cs.borderTopWidth);
      const taken = el.offsetHeight - el.clientHeight - parseFloat(cs.borderTopWidth) - parseFloat(cs.borderBottomWidth);
      const sideways = el.scrollWidth > el.clientWidth;
      const overlay = taken <= 0;
      const r = row.getBoundingClientRect();
      return {
        row: { top: r.top, bottom: r.bottom, height: r.height },
        area: {
          top: document.querySelector(".table-header").getBoundingClientRect().bottom,
          bottom: top + el.clientHeight - (overlay && sideways ? bar : 0),
        },
        overlay,
        sideways,
      };
    },
    [selector, OVERLAY_BAR_PX],
  );

async function expectClearOfBars(page, selector, what) {
  let seen = null;
  try {
    await waitUntil(page, what, async () => {
      seen = await rowAndClearArea(page, selector);
      return seen !== null && seen.row.top >= seen.area.top - 0.5 && seen.row.bottom <= seen.area.bottom + 0.5;
    });
  } catch {
    throw new Error(`${what} is not clear of the header and scrollbars: ${JSON.stringify(seen)}`);
  }
  return seen;
}

const rowsClearOfBars = (classic) => async (shared, base) => {
  const own = classic
    ? await chromium.launch({ executablePath: BROWSER, headless: true, args: ["--no-sandbox"], ignoreDefaultArgs: ["--hide-scrollbars"] })
    : null;
  try {
    const page = own ? await own.newPage() : shared;
    page.setDefaultTimeout(WAIT_MS);
    // The runner watches only its own page for errors.
    const errors = [];
    if (own) page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(`${base}?simLanguage=en&simSounds=60`);
    await page.locator('.app[data-ready="true"]').waitFor();
    await page.locator('.tr[data-index="0"]').waitFor();
    const count = Number(await page.locator(".results").getAttribute("aria-rowcount"));
    if (count !== 60) throw new Error(`${count} rows instead of the whole catalogue of 60`);
    const start = await rowAndClearArea(page, '.tr[data-index="0"]');
    if (!start.sideways) throw new Error("the columns fit the window: there is no horizontal bar to test");
    if (start.overlay === classic) throw new Error(`the scroller has ${start.overlay ? "overlay" : "classic"} bars`);
    if (start.row.height !== ROW_PX) throw new Error(`rows ${start.row.height} px high`);

    await page.locator(".table-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const end = await expectClearOfBars(page, `.tr[data-index="${count - 1}"]`, "the last row scrolled to");
    if (end.area.bottom - end.row.bottom >= ROW_PX) throw new Error(`the list ends ${end.area.bottom - end.row.bottom} px above the bar`);

    // A row brought into view from below by the arrow keys stops above the bar too.
    await page.locator(".table-body").evaluate((el) => el.scrollTo(0, 0));
    await page.locator('.tr[data-index="0"]').click();
    await page.locator('.tr[data-index="0"][aria-selected="true"]').waitFor();
    for (let i = 0; i < 30; ++i) await page.keyboard.press("ArrowDown");
    await page.locator('.tr[data-index="30"][aria-selected="true"]').waitFor();
    await expectClearOfBars(page, '.tr[data-index="30"]', "the row reached with the arrow keys");
    if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
  } finally {
    await own?.close();
  }
};

// Each header cut off in the table is listed with its text, sizes and tip.
const cutHeadersWithoutText = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".th")]
      .map((th) => [th, th.querySelector(".th-label")])
      .filter(([th, label]) => th.scrollWidth > th.clientWidth || label.scrollWidth > label.clientWidth)
      .map(([th, label]) => ({
        col: th.dataset.col,
        text: label.textContent,
        widths: [label.scrollWidth, label.clientWidth],
        tip: th.getAttribute("data-tip"),
      })),
  );

const cases = [
  [
    "the page starts on the simulated backend",
    async (page, base) => {
      await page.goto(base);
      await page.locator('.app[data-ready="true"]').waitFor();
      await expectText(page, ".app-name", "Kestrun");
      await expectText(page, ".mock-badge", "Демо-режим");
      if ((await page.locator(".skew-banner").count()) !== 0) throw new Error("a banner without version skew");
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      if (background !== "rgb(12, 13, 16)") throw new Error(`body background ${background}`);
    },
  ],
  [
    "a backend on contract 20 shows the banner and the page still starts",
    async (page, base) => {
      await page.goto(`${base}?simIpc=20`);
      await page.locator('.app[data-ready="true"]').waitFor();
      await expectText(page, ".skew-versions", "страница 21, программа 20");
    },
  ],
  [
    "a two-line start-up error shows both lines as errors, in order",
    async (page, base) => {
      const error = `${coded("app.settingsDefaults")}\n${coded("app.indexOpenFailed", { path: "/data/index" })}`;
      await page.goto(`${base}?simStartupError=${encodeURIComponent(error)}`);
      await page.locator('.app[data-ready="true"]').waitFor();
      await expectText(page, ".message-line .message-text", "Не удалось открыть индекс в /data/index. Перезапустите Kestrun");
      await page.locator(".message-line").click();
      const rows = await page.locator(".message-log-row .message-text").allTextContents();
      const want = ["Не удалось открыть индекс в /data/index. Перезапустите Kestrun", "Настройки не прочитались — взяты обычные"];
      if (JSON.stringify(rows) !== JSON.stringify(want)) throw new Error(`log rows ${JSON.stringify(rows)}`);
      if ((await page.locator(".message-line .message").count()) !== 0) throw new Error("the error stayed after the click");
    },
  ],
  [
    "an event from the backend reaches the message line as text",
    async (page, base) => {
      await page.goto(base);
      await page.locator('.app[data-ready="true"]').waitFor();
      await page.evaluate(() =>
        globalThis.__kestrunSim.emit("library://roots", [
          { libraryId: 1, name: "<i>Foley</i>", kind: "offline", from: "/a", to: null },
        ]),
      );
      await expectText(page, ".message-line .message-text", "Библиотека «<i>Foley</i>» недоступна. Подключите диск");
      if ((await page.locator(".message-line i").count()) !== 0) throw new Error("a name was inserted as markup");
    },
  ],
  [
    "over the test host's socket: banner for contract 20 and the start-up error line by line",
    async (page, base) => {
      await page.goto(`${base}?ws=${encodeURIComponent(host.url)}`);
      await page.locator('.app[data-ready="true"]').waitFor();
      await expectText(page, ".skew-versions", "страница 21, программа 20");
      await page.locator(".message-line").click();
      const rows = await page.locator(".message-log-row .message-text").allTextContents();
      const want = ["Не удалось открыть индекс в /srv/index. Перезапустите Kestrun", "Настройки не прочитались — взяты обычные"];
      if (JSON.stringify(rows) !== JSON.stringify(want)) throw new Error(`log rows ${JSON.stringify(rows)}`);
      if (host.windows.some((w) => w !== "main")) throw new Error(`calls from ${JSON.stringify(host.windows)}`);
    },
  ],
  [
    "the window label joystick mounts the joystick page",
    async (page, base) => {
      await page.goto(`${base}?window=joystick`);
      await page.locator(".joystick-page").waitFor({ state: "attached" });
      if ((await page.locator(".app").count()) !== 0) throw new Error("the main root mounted too");
    },
  ],
  [
    "typing door shows door rows, sorting by duration orders them, scrolling loads the next page",
    async (page, base) => {
      await page.goto(base);
      await page.locator('.app[data-ready="true"]').waitFor();
      await page.locator(".query-input").pressSequentially("door", { delay: 30 });
      await waitUntil(page, "only door rows", async () => {
        const names = await page.locator(".tr .col-name .name-text").allTextContents();
        return names.length > 0 && names.every((n) => n.startsWith("DOOR_"));
      });
      await waitUntil(page, "a first row selected", async () => (await page.locator('.tr[aria-selected="true"]').count()) === 1);
      await page.locator('.th[data-col="duration"]').click();
      await page.locator('.th[data-col="duration"][aria-sort="ascending"]').waitFor();
      await waitUntil(page, "rows in duration order", async () => {
        const names = await page.locator(".tr .col-name .name-text").allTextContents();
        if (!names.every((n) => n.startsWith("DOOR_"))) return false;
        const seconds = (await page.locator(".tr .col-duration").allTextContents()).map((d) =>
          // Russian durations carry a decimal comma.
          d.replace(",", ".").split(":").reduce((sum, part) => sum * 60 + Number(part), 0),
        );
        return seconds.length > 1 && seconds.every((v, i) => i === 0 || seconds[i - 1] <= v);
      });
      const count = () => page.locator(".results").getAttribute("aria-rowcount").then(Number);
      if ((await count()) !== 200) throw new Error(`first page of ${await count()} rows`);
      await page.locator(".table-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await waitUntil(page, "the next page", async () => (await count()) > 200);
      const names = await page.locator(".tr .col-name .name-text").allTextContents();
      if (!names.every((n) => n.startsWith("DOOR_"))) throw new Error("the next page holds other sounds");
    },
  ],
  [
    "a quick filter in the left panel narrows the results; the starred toggle empties them",
    async (page, base) => {
      await page.goto(`${base}?simLanguage=en`);
      await page.locator('.app[data-ready="true"]').waitFor();
      const doors = page.locator(".area-sidebar .quick", { hasText: "Doors" });
      await doors.click();
      await page.locator('.area-sidebar .quick[aria-pressed="true"]', { hasText: "Doors" }).waitFor();
      await waitUntil(page, "only door rows", async () => {
        const names = await page.locator(".tr .col-name .name-text").allTextContents();
        return names.length > 0 && names.every((n) => n.startsWith("DOOR_"));
      });
      await page.locator(".area-sidebar .quick-starred").click();
      await page.locator(".table-empty").waitFor();
      await page.locator(".area-sidebar .quick-starred").click();
      await doors.click();
      await waitUntil(page, "other sounds again", async () => {
        const names = await page.locator(".tr .col-name .name-text").allTextContents();
        return names.some((n) => !n.startsWith("DOOR_"));
      });
    },
  ],
  [
    "a cell drawn without a clip holds its text; a narrowed name column clips long names",
    async (page, base) => {
      await page.goto(`${base}?simLanguage=en`);
      await page.locator('.app[data-ready="true"]').waitFor();
      await page.locator(".tr .td.fit").first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      // Cells marked fit have no clip: their content must stay inside them.
      const spilling = () =>
        page.evaluate(() =>
          [...document.querySelectorAll(".tr .td.fit")]
            .filter((c) => c.scrollWidth > c.clientWidth)
            .map((c) => `${c.className}: ${c.textContent}`),
        );
      const before = await spilling();
      if (before.length) throw new Error(`text spills out of its cell: ${JSON.stringify(before.slice(0, 5))}`);
      const handle = await page.locator('.th[data-col="name"] .th-resize').boundingBox();
      await page.mouse.move(handle.x + 2, handle.y + 5);
      await page.mouse.down();
      await page.mouse.move(handle.x - 300, handle.y + 5, { steps: 5 });
      await page.mouse.up();
      await waitUntil(page, "long names clipped in the narrowed column", () =>
        page.evaluate(() =>
          [...document.querySelectorAll(".tr .td.col-name:not(.fit) .name-text")].some((n) => n.scrollWidth > n.clientWidth),
        ),
      );
      const after = await spilling();
      if (after.length) throw new Error(`text spills out of its narrowed cell: ${JSON.stringify(after.slice(0, 5))}`);
    },
  ],
  ["the last row and a row reached with the keys stay clear of overlay scrollbars", rowsClearOfBars(false)],
  ["the last row and a row reached with the keys stay clear of classic scrollbars", rowsClearOfBars(true)],
  [
    "a search that finds nothing clears the sound named in the header",
    async (page, base) => {
      await page.goto(`${base}?simLanguage=en`);
      await page.locator('.app[data-ready="true"]').waitFor();
      await page.locator(".query-input").pressSequentially("door", { delay: 30 });
      await waitUntil(page, "a door named in the header", async () =>
        (await page.locator(".message-line .message-sound-name").allTextContents()).some((n) => n.startsWith("DOOR_")),
      );
      await page.locator(".query-input").pressSequentially("qx", { delay: 30 });
      await page.locator(".table-empty").waitFor();
      await waitUntil(page, "an empty header line", async () => ((await page.locator(".message-line").textContent()) ?? "").trim() === "");
    },
  ],
  [
    "every Russian column header shows its whole text or holds it in its tip, sorted or not",
    async (page, base) => {
      await page.goto(`${base}?simLanguage=ru`);
      await page.locator('.app[data-ready="true"]').waitFor();
      await page.locator(".tr").first().waitFor();
      await page.locator(".table-header").click({ button: "right" });
      await page.locator(".menu").waitFor();
      for (const item of await page.locator('.menu [role="menuitemcheckbox"][aria-checked="false"]').all()) await item.click();
      await page.keyboard.press("Escape");
      await waitUntil(page, "every column shown", async () => (await page.locator(".th").count()) === 12);
      await page.evaluate(() => document.fonts.ready);
      const expectWholeTexts = async (when) => {
        let bad = [];
        try {
          await waitUntil(page, when, async () => {
            bad = (await cutHeadersWithoutText(page)).filter((h) => h.tip?.split("\n")[0] !== h.text);
            return bad.length === 0;
          });
        } catch {
          throw new Error(`${when}: cut headers without their text in the tip: ${JSON.stringify(bad)}`);
        }
      };
      await expectWholeTexts("unsorted");
      await page.locator('.th[data-col="duration"]').click();
      await page.locator('.th[data-col="duration"][aria-sort="ascending"]').waitFor();
      await expectWholeTexts("sorted by duration");
      // The tooltip layer shows a cut header's whole text.
      const [cut] = await cutHeadersWithoutText(page);
      if (!cut) throw new Error("no header is cut off: nothing to show in a tip");
      await page.mouse.move(0, 0);
      await page.locator(`.th[data-col="${cut.col}"] .th-label`).hover();
      await expectText(page, ".tooltip > div", cut.text);
    },
  ],
  [
    "the sound panel: a clicked row plays and its playhead moves, stop stays, the gain field keeps its value on no number",
    async (page, base) => {
      await page.goto(`${base}?simLanguage=en`);
      await page.locator('.app[data-ready="true"]').waitFor();
      await page.locator(".tr").nth(2).click();
      const preview = () => page.evaluate(() => globalThis.__kestrunPreview());
      await waitUntil(page, "a sketch and a window", async () => {
        const p = await preview();
        return p.sketches.at(-1)?.readyColumns === p.sketches.at(-1)?.columns && p.sketches.length > 1 && p.detail !== null;
      });
      const first = await preview();
      if (!first.sketches.slice(0, -1).every((x) => x.readyColumns < x.columns)) throw new Error(`sketches ${JSON.stringify(first.sketches)}`);
      await waitUntil(page, "the playhead moving", async () => {
        const p = await preview();
        return p.playing && p.playhead > 0;
      });
      await page.getByRole("button", { name: "Stop" }).click();
      const stopped = (await preview()).playhead;
      await page.waitForTimeout(150);
      const after = await preview();
      if (after.playing || after.playhead !== stopped) throw new Error(`after stop: ${JSON.stringify(after)}`);
      const field = page.locator(".tr-gain-field");
      await field.fill("abc");
      await field.press("Enter");
      if ((await field.inputValue()) !== "0 dB") throw new Error(`the gain field reads ${await field.inputValue()}`);
      await field.fill("−6,5");
      await field.press("Enter");
      await waitUntil(page, "the typed gain", async () => (await field.inputValue()) === "−6.5 dB");
      if ((await preview()).gainDb !== -6.5) throw new Error(`the store's gain is ${(await preview()).gainDb}`);
      // The gain fader: a step up from the whole step, Home, the wheel, a snap point.
      const gain = page.getByRole("slider", { name: "Gain" });
      const gainIs = async (want, what) => waitUntil(page, what, async () => (await preview()).gainDb === want);
      await gain.focus();
      await page.keyboard.press("ArrowRight");
      await gainIs(-5, "a step up");
      await page.keyboard.press("Home");
      await gainIs(0, "home");
      await gain.hover();
      await page.mouse.wheel(0, -24);
      await gainIs(1, "a wheel step");
      await page.locator(".tr-gain .fader-snap").first().click();
      await gainIs(-6, "the first snap point");
      // The pitch in percent: 200 % is an octave up.
      await page.locator(".tr-pitch .tr-button", { hasText: "%" }).click();
      const percent = page.getByRole("textbox", { name: "Speed in percent" });
      await percent.fill("200");
      await percent.press("Enter");
      await waitUntil(page, "an octave up", async () => (await preview()).pitchSemitones === 12);
      if ((await percent.inputValue()) !== "200.0") throw new Error(`the percent field reads ${await percent.inputValue()}`);
    },
  ],
  [
    "the history's tab row and the glossary's filter stay where they are, whatever the dialog lists",
    async (page, base) => {
      await page.goto(base);
      await page.locator('.app[data-ready="true"]').waitFor();
      await page.locator(".query-input").pressSequentially("door", { delay: 30 });
      await waitUntil(page, "a first row selected", async () => (await page.locator('.tr[aria-selected="true"]').count()) === 1);
      await page.locator(".header-history").click();
      await page.locator(".history-dialog").waitFor();
      // A tab row that jumped once put the next click on the backdrop, which closed the dialog.
      const tops = [];
      const counts = [];
      for (const tab of [1, 0, 2, 1]) {
        await page.locator(".history-tab").nth(tab).click();
        await page.locator(`.history-tab.on >> nth=0`).waitFor();
        await waitUntil(page, `tab ${tab} listed`, async () => (await page.locator(".history-row, .dialog-empty").count()) > 0);
        tops.push((await page.locator(".history-tabs").boundingBox()).y);
        counts.push(await page.locator(".history-row").count());
      }
      if (new Set(counts).size < 2) throw new Error(`the tabs list alike, so nothing is shown: ${counts}`);
      if (new Set(tops).size !== 1) throw new Error(`the tab row moved: ${tops.join(", ")} over rows ${counts.join(", ")}`);
      await page.keyboard.press("Escape");
      await page.locator(".history-dialog").waitFor({ state: "detached" });

      await page.locator(".header-settings").click();
      await page.locator(".open-glossary").click();
      await page.locator(".glossary-dialog .glossary-row").first().waitFor();
      const before = (await page.locator(".glossary-search").boundingBox()).y;
      await page.locator(".glossary-search").pressSequentially("zzqx", { delay: 30 });
      await page.locator(".glossary-dialog .dialog-empty").waitFor();
      const after = (await page.locator(".glossary-search").boundingBox()).y;
      if (after !== before) throw new Error(`the glossary's filter moved from ${before} to ${after}`);
    },
  ],
  [
    "the help's search, the glossary's and the history's filters and a disabled fade list are dark",
    async (page, base) => {
      await page.goto(base);
      await page.locator('.app[data-ready="true"]').waitFor();
      // The page once left these to the engine's light form controls: white fields in a dark window.
      const dark = async (selector, what) => {
        const colour = await page.locator(selector).first().evaluate((e) => getComputedStyle(e).backgroundColor);
        const [r, g, b] = (colour.match(/\d+(\.\d+)?/g) ?? []).map(Number);
        if (!(r < 90 && g < 90 && b < 90)) throw new Error(`${what} has the background ${colour}`);
      };
      await page.locator(".tr").first().click();
      await page.locator(".spot-fade-select").first().waitFor();
      await page.locator(".spot-fade-select").first().evaluate((e) => (e.disabled = true));
      await dark(".spot-fade-select", "the disabled fade list");
      await page.locator(".header-help").click();
      await page.locator(".help-search").waitFor();
      await dark(".help-search", "the help's search");
      await page.keyboard.press("Escape");
      await page.locator(".help-dialog").waitFor({ state: "detached" });
      await page.locator(".header-history").click();
      await page.locator(".history-search").waitFor();
      await dark(".history-search", "the history's search");
      await page.keyboard.press("Escape");
      await page.locator(".history-dialog").waitFor({ state: "detached" });
      await page.locator(".header-settings").click();
      await page.locator(".open-glossary").click();
      await page.locator(".glossary-search").waitFor();
      await page.locator(".glossary-add").focus();
      await dark(".glossary-search", "the glossary's filter, unfocused");
    },
  ],
  [
    "a slash typed into the search, the glossary's and the history's fields stays there",
    async (page, base) => {
      // "/" went to the search even while typing: "a/b/c" became "abc".
      await page.goto(`${base}?simLanguage=en`);
      await page.locator('.app[data-ready="true"]').waitFor();
      const typed = async (selector, what) => {
        const field = page.locator(selector);
        await field.click();
        await field.pressSequentially("a/b/c", { delay: 20 });
        const value = await field.inputValue();
        if (value !== "a/b/c") throw new Error(`${what} holds ${JSON.stringify(value)}`);
      };
      await typed(".query-input", "the search");
      await page.locator(".header-history").click();
      await page.locator(".history-search").waitFor();
      await typed(".history-search", "the history's filter");
      await page.keyboard.press("Escape");
      await page.locator(".history-dialog").waitFor({ state: "detached" });
      await page.locator(".header-settings").click();
      await page.locator(".open-glossary").click();
      await page.locator(".glossary-search").waitFor();
      await typed(".glossary-search", "the glossary's filter");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await page.locator(".settings-dialog").waitFor({ state: "detached" });
      // Outside a field the slash still goes to the search, and types nothing there.
      await page.locator(".query-input").fill("");
      await page.locator(".header-help").focus();
      await page.keyboard.press("Escape");
      await page.locator(".area-results").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("/");
      await waitUntil(page, "the search focused", () => page.evaluate(() => document.activeElement?.classList.contains("query-input")));
      if ((await page.locator(".query-input").inputValue()) !== "") throw new Error("the slash that focused the search was typed into it");
    },
  ],
  ["no raw key in Russian", noRawKey("ru", "Демо-режим")],
  ["no raw key in English", noRawKey("en", "Demo mode")],
];

async function waitUntil(page, what, check) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (await check()) return;
    await page.waitForTimeout(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function expectText(page, selector, text) {
  const locator = page.locator(selector).first();
  await locator.waitFor();
  const deadline = Date.now() + WAIT_MS;
  let seen = "";
  while (Date.now() < deadline) {
    seen = (await locator.textContent()) ?? "";
    if (seen === text) return;
    await page.waitForTimeout(50);
  }
  throw new Error(`${selector}: expected ${JSON.stringify(text)}, saw ${JSON.stringify(seen)}`);
}

const { child, base } = await startPreview();
const host = await startHost();
const browser = await chromium.launch({ executablePath: BROWSER, headless: true, args: ["--no-sandbox"] });
let failed = 0;
try {
  for (const [name, run] of cases) {
    const page = await browser.newPage();
    page.setDefaultTimeout(WAIT_MS);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    try {
      await run(page, base);
      if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
      console.log(`ok   ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e.message}`);
    } finally {
      await page.close();
    }
  }
} finally {
  await browser.close();
  host.server.close();
  child.kill();
}
console.log(`${cases.length - failed} of ${cases.length} browser checks passed`);
process.exit(failed ? 1 : 0);
