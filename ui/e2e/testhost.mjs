// Browser checks against the real native side: kestrun-testhost (KS_TESTHOST) serves the built
// page and its WebSocket; Debian's headless Chromium opens it. Exit 77 (skipped) without a
// browser or a host; every case runs, and the exit code tells whether all passed.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { HOST_BINARY, startHost } from "./host.mjs";

const BROWSER = "/usr/bin/chromium";
// A search's filter set with nothing chosen, as the page's store starts it.
const emptyFilter = {
  query: "",
  libraries: [],
  folders: [],
  collections: [],
  savedSearches: [],
  quickFilters: [],
  formats: [],
  sampleRates: [],
  channels: [],
  covers: [],
  tags: [],
  includeBroken: false,
  noClipping: false,
  starred: false,
};
const WAIT_MS = 15_000;

for (const [what, path] of [
  ["browser", BROWSER],
  ["test host", HOST_BINARY],
]) {
  if (!existsSync(path)) {
    console.log(`test host checks skipped: the ${what} ${path} is missing`);
    process.exit(77);
  }
}

// In the page: a raw socket to the host speaking its messages, so each case sees the frames
// exactly as they arrive, with the token the page's address carries. Installed before the page's
// own scripts (the page's policy allows no script text of ours).
function socketHelper() {
  globalThis.__hostSocket = (window) =>
    new Promise((resolve, reject) => {
      const token = new URLSearchParams(location.search).get("token");
      const socket = new WebSocket(`ws://${location.host}/ipc?token=${token}&window=${window}`);
      socket.binaryType = "arraybuffer";
      const frames = [];
      const waiting = new Map();
      let next = 1;
      socket.onmessage = (e) => {
        let frame;
        if (e.data instanceof ArrayBuffer) {
          const view = new DataView(e.data);
          frame = { id: view.getUint32(0, true), kind: view.getUint8(4), bytes: new Uint8Array(e.data.slice(5)) };
          if (frame.kind === 1) frame.text = new TextDecoder().decode(frame.bytes);
        } else frame = JSON.parse(e.data);
        frames.push(frame);
        const done = waiting.get(frame.id);
        if (done && (frame.kind === 0 || "ok" in frame || "err" in frame)) {
          waiting.delete(frame.id);
          done(frame);
        }
      };
      const call = (cmd, args = {}) =>
        new Promise((done) => {
          const id = next++;
          waiting.set(id, done);
          socket.send(JSON.stringify({ id, window, cmd, args }));
        });
      socket.onopen = () => resolve({ call, frames, socket });
      socket.onerror = () => reject(new Error("no socket"));
    });
}

// Runs script({ call, frames, open }, arg) in the page over a socket of the window "main".
async function inPage(page, script, arg) {
  const wrapped = new Function(
    "input",
    `return (async () => { const open = globalThis.__hostSocket; const main = await open("main");
      return (${script.toString()})({ ...main, open }, input); })();`,
  );
  return page.evaluate(wrapped, arg);
}

async function expectText(page, selector, want) {
  const locator = page.locator(selector, { hasText: want });
  await locator.first().waitFor({ timeout: WAIT_MS });
}

const equal = (a, b, what) => {
  if (JSON.stringify(a) !== JSON.stringify(b)) throw new Error(`${what}: ${JSON.stringify(a)} != ${JSON.stringify(b)}`);
};

// The host's listening sockets, from the kernel's table for its own process.
function listening(pid, port) {
  const hex = port.toString(16).toUpperCase().padStart(4, "0");
  const rows = [];
  for (const table of ["tcp", "tcp6"]) {
    const path = `/proc/${pid}/net/${table}`;
    if (!existsSync(path)) continue;
    for (const line of readFileSync(path, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 3 && f[3] === "0A" && f[1].endsWith(`:${hex}`)) rows.push(f[1]);
    }
  }
  return rows;
}

// A silent WAV file of `ms` milliseconds (44.1 kHz, 16-bit mono).
function silentWav(ms) {
  const frames = Math.round((44100 * ms) / 1000);
  const wav = Buffer.alloc(44 + frames * 2);
  wav.write("RIFF", 0, "ascii");
  wav.writeUInt32LE(36 + frames * 2, 4);
  wav.write("WAVEfmt ", 8, "ascii");
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(44100, 24);
  wav.writeUInt32LE(44100 * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36, "ascii");
  wav.writeUInt32LE(frames * 2, 40);
  return wav;
}

// A 16-bit WAVE file at 48 kHz: `pad` seconds of silence, then `seconds` of a 440 Hz sine in
// each channel at that channel's amplitude; `cues` (sample positions) go into a cue chunk.
function toneWav({ amps, seconds, pad = 0, cues = [] }) {
  const rate = 48000;
  const channels = amps.length;
  const frames = Math.round(rate * (pad + seconds));
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; ++i) {
    const t = i / rate - pad;
    for (let c = 0; c < channels; ++c)
      data.writeInt16LE(t < 0 ? 0 : Math.round(amps[c] * 32767 * Math.sin(2 * Math.PI * 440 * t)), (i * channels + c) * 2);
  }
  const chunk = (id, body) => Buffer.concat([Buffer.from(id, "ascii"), Buffer.from(new Uint32Array([body.length]).buffer), body]);
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0);
  fmt.writeUInt16LE(channels, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE(rate * channels * 2, 8);
  fmt.writeUInt16LE(channels * 2, 12);
  fmt.writeUInt16LE(16, 14);
  const cue = Buffer.alloc(4 + 24 * cues.length);
  cue.writeUInt32LE(cues.length, 0);
  cues.forEach((at, k) => {
    cue.writeUInt32LE(k + 1, 4 + 24 * k);
    cue.writeUInt32LE(at, 8 + 24 * k);
    cue.write("data", 12 + 24 * k, "ascii");
    cue.writeUInt32LE(at, 24 + 24 * k);
  });
  const body = Buffer.concat([Buffer.from("WAVE", "ascii"), chunk("fmt ", fmt), ...(cues.length ? [chunk("cue ", cue)] : []), chunk("data", data)]);
  return chunk("RIFF", body);
}

// In the page: the wave canvas against what it would show with nothing but the background and
// the selection fill (and, for a lane given a label, that label as the renderer writes it).
// Answers per lane how many pixels differ from that, in the lane's label corner and in a band
// around its middle away from the edges; `trace` counts those of the band, its axis row
// included, that differ from the background with the lanes' lines drawn on it.
function compareLanes(lanes) {
  const canvas = document.querySelector(".wave-static");
  const dpr = canvas.width / canvas.clientWidth;
  const W = canvas.clientWidth;
  const H = canvas.clientHeight;
  const style = getComputedStyle(document.documentElement);
  const token = (name) => style.getPropertyValue(name).trim();
  const ref = document.createElement("canvas");
  ref.width = canvas.width;
  ref.height = canvas.height;
  const r = ref.getContext("2d");
  r.setTransform(dpr, 0, 0, dpr, 0, 0);
  r.fillStyle = token("--ks-bg");
  r.fillRect(0, 0, W, H);
  r.fillStyle = `rgba(${token("--ks-accent-rgb")}, 0.12)`;
  r.fillRect(0, 0, W, H);
  const blank = r.getImageData(0, 0, ref.width, ref.height).data;
  const n = lanes.length;
  r.fillStyle = token("--ks-bd2");
  lanes.forEach((_, i) => {
    r.fillRect(0, Math.floor((i * H) / n + H / n / 2), W, 1);
    if (i > 0) r.fillRect(0, Math.floor((i * H) / n), W, 1);
  });
  const lined = r.getImageData(0, 0, ref.width, ref.height).data;
  r.fillStyle = token("--ks-bg");
  r.fillRect(0, 0, W, H);
  r.fillStyle = `rgba(${token("--ks-accent-rgb")}, 0.12)`;
  r.fillRect(0, 0, W, H);
  r.fillStyle = token("--ks-tx2");
  r.font = `9px ${token("--ks-font-ui")}`;
  r.textBaseline = "top";
  lanes.forEach((label, i) => label && r.fillText(label, 4, (i * H) / n + 3));
  const want = r.getImageData(0, 0, ref.width, ref.height).data;
  const got = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  const differs = (a, b, at) => Math.max(...[0, 1, 2].map((k) => Math.abs(a[at + k] - b[at + k]))) > 2;
  const count = (x0, x1, y0, y1, a, b) => {
    let c = 0;
    for (let y = Math.round(y0 * dpr); y < Math.round(y1 * dpr); ++y)
      for (let x = Math.round(x0 * dpr); x < Math.round(x1 * dpr); ++x) if (differs(a, b, (y * canvas.width + x) * 4)) ++c;
    return c;
  };
  return lanes.map((_, i) => {
    const top = (i * H) / n;
    const mid = Math.floor(top + H / n / 2);
    // The corner right of where a selection edge's mark may reach, above the lane's axis line.
    const bottom = Math.min(top + 14, mid);
    return {
      label: count(5, 24, top + 2, bottom, got, want),
      ink: count(5, 24, top + 2, bottom, want, blank),
      wave: count(W / 3, (2 * W) / 3, mid - 6, mid, got, blank) + count(W / 3, (2 * W) / 3, mid + 1, mid + 7, got, blank),
      trace: count(W / 3, (2 * W) / 3, mid - 6, mid + 7, got, lined),
    };
  });
}

// In the page: the wave canvas's colours at CSS positions [x, y].
function wavePixels(points) {
  const canvas = document.querySelector(".wave-static");
  const dpr = canvas.width / canvas.clientWidth;
  const ctx = canvas.getContext("2d");
  return points.map(([x, y]) => [...ctx.getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data.slice(0, 3)]);
}

// A library in a fresh folder: `count` short silent WAV files (44.1 kHz, 16-bit mono), of which
// `doors` are named "door-slam-NN" with distinct lengths in an order unlike their names, so that
// neither name nor relevance order passes for a duration order. Answers the door names, shortest first.
function makeLibrary(dir, count, doors) {
  mkdirSync(dir, { recursive: true });
  const kinds = ["wind", "rain", "engine", "crowd", "birds", "water"];
  const doorNames = [];
  for (let i = 0; i < count; ++i) {
    let name;
    let ms;
    if (i < doors) {
      name = `door-slam-${String(i).padStart(2, "0")}`;
      ms = 100 + ((i * 7) % doors) * 40;
      doorNames.push([ms, name]);
    } else {
      name = `${kinds[i % kinds.length]}-${String(i).padStart(4, "0")}`;
      ms = 50 + (i % 7) * 10;
    }
    writeFileSync(join(dir, `${name}.wav`), silentWav(ms));
  }
  return doorNames.sort((a, b) => a[0] - b[0]).map(([, name]) => name);
}

// The texts of the error notices the page has shown since it loaded, from its message log.
async function errorNotices(page) {
  await page.locator(".message-line").click();
  const rows = page.locator(".message-log-row");
  await page.locator(".message-log").waitFor({ timeout: WAIT_MS });
  const texts = [];
  for (let i = 0; i < (await rows.count()); ++i) {
    const row = rows.nth(i);
    if ((await row.locator(".dot-error").count()) > 0) texts.push(await row.locator(".message-text").textContent());
  }
  await page.keyboard.press("Escape");
  return texts;
}

const rowNames = (page) => page.locator(".table-rows .tr .name-text").allTextContents();

// Waits until the visible rows' names satisfy want(names).
async function waitRows(page, want, what) {
  const until = Date.now() + WAIT_MS;
  let names = [];
  while (Date.now() < until) {
    names = await rowNames(page);
    if (want(names)) return names;
    await page.waitForTimeout(100);
  }
  throw new Error(`${what}: the rows are ${JSON.stringify(names.slice(0, 30))}`);
}

// Sine tones of `seconds` made with sox, one a file, in a fresh folder; answers their paths.
function makeTones(dir, names, seconds) {
  mkdirSync(dir, { recursive: true });
  return names.map((name, i) => {
    const file = join(dir, `${name}.wav`);
    const made = spawnSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", "1", file, "synth", String(seconds), "sine", String(300 + 100 * i)]);
    if (made.status !== 0) throw new Error(`sox could not make ${file}: ${made.stderr}`);
    return file;
  });
}

// Folders of short silent files: `layout` maps a folder below `root` to the names it holds.
function makeFolders(root, layout) {
  for (const [folder, names] of Object.entries(layout)) {
    const dir = join(root, folder);
    mkdirSync(dir, { recursive: true });
    for (const name of names) writeFileSync(join(dir, `${name}.wav`), silentWav(100));
  }
}

// A page on a fresh host with the libraries of `folders` added through the welcome block's
// button and a scripted folder answer, once all `rows` sounds are listed.
async function withLibraries(page, fresh, folders, rows) {
  await page.goto(fresh.url);
  await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
  await fresh.control("dialog", { outcome: "chosen", paths: folders });
  await page.locator(".welcome button.primary").click();
  await waitRows(page, (n) => n.length === rows, "rows after the scans");
}

// Waits until the message line shows `text`.
const messageShown = (page, text) => expectText(page, ".message-line .message-text", text);

// The host's output, asked until want(audio) holds or the time is up.
async function audioUntil(host, want) {
  let audio = await host.control("audio");
  for (let i = 0; i < 150 && !want(audio); i++) {
    await new Promise((r) => setTimeout(r, 20));
    audio = await host.control("audio");
  }
  return audio;
}

// A page on a fresh mock-mode host with its two sounds as a library and the tone chosen, its
// spot row shown. `prepare` may write into the data folder first.
async function spotReady(page, prepare = null) {
  const fresh = await startHost({ mock: true, prepare });
  await withLibraries(page, fresh, [dirname(fresh.sounds[0])], 2);
  await page.locator(".table-rows .tr", { hasText: "tone-440" }).click();
  await page.locator(".spot-row").waitFor({ timeout: WAIT_MS });
  return fresh;
}

// Silent files made with sox for the layout checks: `count` short mono ones, a long stereo one
// and a six-channel one, so that rows and sounds of each shape are there to choose.
function makeShapes(dir, count) {
  mkdirSync(dir, { recursive: true });
  const shapes = [
    ...Array.from({ length: count }, (_, i) => [`mono-${String(i + 1).padStart(2, "0")}`, 1, 0.2]),
    ["long-stereo", 2, 3],
    ["six-channel", 6, 1],
  ];
  for (const [name, channels, seconds] of shapes) {
    const file = join(dir, `${name}.wav`);
    const made = spawnSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", String(channels), file, "trim", "0", String(seconds)]);
    if (made.status !== 0) throw new Error(`sox could not make ${file}: ${made.stderr}`);
  }
  return shapes.length;
}

// In the page: the results' rows wholly in view under the header and above a bar drawn over
// them, the sorted header's cell and mark, and, scrolled to the end, how far the last row's
// bottom lies above the bar's top (negative: under it).
function tableLayout() {
  const body = document.querySelector(".table-body");
  const b = body.getBoundingClientRect();
  const header = document.querySelector(".table-header").getBoundingClientRect();
  const overlay = body.offsetHeight - body.clientHeight <= 0;
  const bar = overlay && body.scrollWidth > body.clientWidth ? 21 : 0;
  const bottom = b.top + body.clientHeight - bar;
  const whole = [...document.querySelectorAll(".table-rows .tr")].filter((r) => {
    const x = r.getBoundingClientRect();
    return x.top >= header.bottom - 0.5 && x.bottom <= bottom + 0.5;
  }).length;
  const th = document.querySelector('.th[data-col="channels"]');
  const mark = th.querySelector(".th-sort")?.getBoundingClientRect();
  const inner = th.getBoundingClientRect().left + th.clientWidth - parseFloat(getComputedStyle(th).paddingRight);
  body.scrollTop = body.scrollHeight;
  const last = [...document.querySelectorAll(".table-rows .tr")].reduce((m, r) => Math.max(m, r.getBoundingClientRect().bottom), 0);
  return { whole, markCut: !mark || mark.width === 0 || mark.right > inner + 0.5, lastClear: Math.round(bottom - last) };
}

// In the page: where the spot row's controls and the gain field are, to the pixel.
function spotPlaces() {
  const at = (s) => {
    const r = document.querySelector(s)?.getBoundingClientRect();
    return r ? [Math.round(r.left), Math.round(r.top), Math.round(r.width)] : null;
  };
  const panel = document.querySelector(".area-preview").getBoundingClientRect().top;
  const places = {};
  for (const s of [".spot-handles", ".spot-check", ".spot-fades", ".spot-placement", ".spot-export", ".spot-sync", ".spot-modes", ".spot-button", ".spot-readouts", ".tr-gain-field", ".tr-gain .fader"]) {
    const p = at(s);
    places[s] = p && [p[0], p[1] - Math.round(panel), p[2]];
  }
  return places;
}

// In the page: the controls that must be in reach without scrolling, each with its box and
// whether the point at its middle is the control itself (nothing covers it, no scroller hides it).
function controlsInReach() {
  const scrolled = [...document.querySelectorAll("*")].filter((e) => e.scrollTop > 0).map((e) => e.className);
  const controls = {};
  for (const s of [".tr-play", ".spot-button"]) {
    const e = document.querySelector(s);
    if (!e) {
      controls[s] = null;
      continue;
    }
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    controls[s] = {
      box: [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)],
      inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && r.height > 0,
      shown: hit !== null && (hit === e || e.contains(hit)),
    };
  }
  return { scrolled, controls, scrollY };
}

async function expectControlsInReach(page, where) {
  const seen = await page.evaluate(controlsInReach);
  const bad = Object.entries(seen.controls).filter(([, c]) => !c || !c.inside || !c.shown);
  if (bad.length || seen.scrollY !== 0) throw new Error(`${where}: Play and Spot are not in reach without scrolling: ${JSON.stringify(seen)}`);
}

// The names of the events that reach a page through its own socket, in order.
function pageEvents(page) {
  const names = [];
  page.on("websocket", (ws) =>
    ws.on("framereceived", ({ payload }) => {
      if (typeof payload !== "string") return;
      const frame = JSON.parse(payload);
      if (frame.event) names.push(frame.event);
    }),
  );
  return names;
}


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

// The help's shown chapter and, when one is highlighted in its menu, the current section.
async function helpPlace(page, chapter, section) {
  await page.locator(`.help-chapter[data-chapter="${chapter}"]`).waitFor({ timeout: WAIT_MS });
  if (section) await page.locator(`.help-menu-section.current[data-section="${section}"]`).waitFor({ timeout: WAIT_MS });
}

// How far below the top of the help's content area a section's heading lies, in pixels.
// A short chapter cannot bring a late section to the top: then the content is scrolled to its end.
const headingOffset = (page, anchor) =>
  page.evaluate((anchor) => {
    const content = document.querySelector(".help-content");
    const top = document.querySelector(`section[data-anchor="${anchor}"] > h2`).getBoundingClientRect().top;
    const atEnd = content.scrollTop > 0 && Math.abs(content.scrollTop + content.clientHeight - content.scrollHeight) <= 1;
    return { offset: top - content.getBoundingClientRect().top, atEnd };
  }, anchor);

const host = await startHost();

const cases = [
  [
    "through the socket: JSON, 1 MiB byte-exact, an error, a not-found, an event, channel before answer",
    async (page) => {
      await page.goto(`${host.url}&window=main`);
      const got = await inPage(page, async ({ call, frames }) => {
        const json = await call("test_echo_json", { a: [1, "б"] });
        const bytes = await call("test_echo_bytes", { size: 1 << 20 });
        let exact = bytes.kind === 0 && bytes.bytes.length === 1 << 20;
        for (let i = 0; exact && i < bytes.bytes.length; ++i) exact = bytes.bytes[i] === ((i * 7 + Math.floor(i / 251)) & 0xff);
        const error = await call("test_echo_error", { text: '{"code":"app.internal","params":{}}' });
        const missing = await call("no_such_command");
        const event = await call("test_echo_event", { name: "test://ping", payload: { n: 1 } });
        const start = frames.length;
        const channel = await call("test_echo_channel", { count: 3 });
        const order = frames.slice(start).map((f) => (f.kind === 1 ? `c:${f.text}` : `a:${f.ok}`));
        const events = frames.filter((f) => f.event).map((f) => [f.event, f.payload]);
        return { json: json.ok, exact, error: error.err, missing: missing.err, event: event.ok, channel: channel.ok, order, events };
      });
      equal(got.json, { args: { a: [1, "б"] }, window: "main" }, "echoed JSON");
      if (!got.exact) throw new Error("the 1 MiB answer is not byte-exact");
      equal(got.error, '{"code":"app.internal","params":{}}', "error text");
      equal(got.missing, "command not found", "unknown command");
      equal(got.event, null, "event answer");
      equal(got.events, [["test://ping", { n: 1 }]], "events");
      equal(got.order, ['c:{"part":0}', 'c:{"part":1}', 'c:{"part":2}', "a:3"], "channel order");
    },
  ],
  [
    "a joystick page gets events sent to all and not those sent to main",
    async (page) => {
      await page.goto(`${host.url}&window=joystick`);
      const got = await inPage(page, async ({ call, open }) => {
        const joy = await open("joystick");
        await call("test_echo_event", { name: "test://main-only", payload: 1, to: "main" });
        await call("test_echo_event", { name: "test://all", payload: 2 });
        // A round trip on the joystick socket: every event sent before it has arrived.
        await joy.call("test_echo_json");
        return joy.frames.filter((f) => f.event).map((f) => f.event);
      });
      equal(got, ["test://all"], "joystick events");
    },
  ],
  [
    "an injected drop reaches its window; copied text, reveals and opened URLs are recorded",
    async (page) => {
      await page.goto(`${host.url}&window=main`);
      const got = await inPage(
        page,
        async ({ call, frames, open }, paths) => {
          const joy = await open("joystick");
          await fetch(`/__test/drop${location.search}`, { method: "POST", body: JSON.stringify({ window: "main", paths }) });
          await call("test_copy_text", { value: "Дверь, скрип" });
          await call("test_reveal", { value: paths[0] });
          await call("test_open", { value: "https://example.org/" });
          await joy.call("test_echo_json");
          return { main: frames.filter((f) => f.drop), joystick: joy.frames.filter((f) => f.drop) };
        },
        host.sounds,
      );
      equal(got, { main: [{ drop: host.sounds }], joystick: [] }, "drops");
      equal(await host.control("clipboard"), "Дверь, скрип", "clipboard");
      equal(await host.control("reveals"), [host.sounds[0]], "reveals");
      equal(await host.control("opened"), ["https://example.org/"], "opened");
    },
  ],
  [
    "a queued folder answer reaches the dialog, a queued cancel cancels, a pressed shortcut is handled",
    async (page) => {
      await page.goto(`${host.url}&window=main`);
      await host.control("dialog", { outcome: "chosen", paths: [host.dataDir] });
      await host.control("dialog", { outcome: "cancelled" });
      const got = await inPage(page, async ({ call }) => [
        (await call("test_dialog", { kind: "folders", title: "Папка" })).ok,
        (await call("test_dialog", { kind: "folders" })).ok,
      ]);
      equal(got, [{ outcome: "chosen", paths: [host.dataDir] }, { outcome: "cancelled", paths: [] }], "dialog answers");
      await host.control("keys", { keys: [[41, "left"]] });
      equal(await host.control("shortcut", { id: 41 }), "left", "registered shortcut");
      equal(await host.control("shortcut", { id: 42 }), null, "unregistered shortcut");
      equal(await host.control("shortcut", { id: 41, pressed: false }), null, "released shortcut");
    },
  ],
  [
    "bound to 127.0.0.1 only, two hosts side by side (one on KS_MOCK), input closed ends a host within 1 s",
    async (page) => {
      const other = await startHost({ mock: true });
      try {
        for (const h of [host, other]) {
          const { hostname, port } = new URL(h.url);
          equal(hostname, "127.0.0.1", "printed address");
          equal(listening(h.pid, Number(port)), [`0100007F:${Number(port).toString(16).toUpperCase().padStart(4, "0")}`], "listening sockets");
        }
        if (host.url === other.url) throw new Error("both hosts on one port");
        for (const h of [host, other]) {
          await page.goto(`${h.url}&window=main`);
          equal(await inPage(page, async ({ call }) => (await call("test_echo_json", { n: 1 })).ok.args), { n: 1 }, "answer");
          // KS_MOCK reaches the set-up: only the second host runs against the mock workstation.
          const mock = await inPage(page, async ({ call }) => (await call("get_backend_info")).ok.mock);
          equal(mock, h === other, "mock switch");
        }
      } finally {
        // The host's bounded last steps fit in this second (main.cpp).
        await other.stop({ within: 1000 });
      }
    },
  ],
  [
    "the page starts on the host: no banner, no error notice, Pro Tools closed is a DAW state",
    async (page) => {
      // A host of its own: the shared one has heard the files dropped on its page before.
      const fresh = await startHost();
      try {
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        if ((await page.locator(".skew-versions").count()) !== 0) throw new Error("a banner on the same contract");
        equal(await errorNotices(page), [], "error notices of the start-up");
        // Without KS_MOCK the host has the live adapter, and nothing answers on the PTSL port here.
        const daw = await inPage(page, async ({ call }) => await call("get_daw_state"));
        equal([daw.ok?.link, JSON.parse(daw.ok?.error ?? "{}").code], ["disconnected", "daw.notRunning"], "DAW state");
        // The playback controller opened the host's output at the start: it runs, silent.
        let audio = await fresh.control("audio");
        for (let i = 0; i < 100 && audio.frames === 0; i++) {
          await new Promise((r) => setTimeout(r, 50));
          audio = await fresh.control("audio");
        }
        if (!(audio.frames > 0)) throw new Error(`the host's output never ran: ${JSON.stringify(audio)}`);
        equal([audio.playing, audio.peak], [false, 0], "silent output");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "a library sound plays: the host's output sounds and the page gets its positions",
    async (page) => {
      const fresh = await startHost();
      try {
        const folder = dirname(fresh.sounds[0]);
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        const got = await inPage(
          page,
          async ({ call, frames }, { folder, filter }) => {
            const event = async (name, limit, wanted = () => true) => {
              const until = Date.now() + limit;
              while (Date.now() < until) {
                const f = frames.find((x) => x.event === name && wanted(x.payload));
                if (f) return f.payload;
                await new Promise((r) => setTimeout(r, 50));
              }
              return null;
            };
            const scanned = await call("scan_folder", { path: folder });
            const done = await event("index://done", 15000);
            // The page searches again after the scan too; a search of ours it overtook answers
            // "cancelled" and is asked again.
            let found;
            for (let i = 0; i < 5 && (found === undefined || found.err === "cancelled"); ++i)
              found = await call("search", { request: { filter, sort: "name", dir: "asc", limit: 10, offset: 0 } });
            const tone = found.ok?.rows?.find((r) => r.name === "tone-440");
            if (!tone) return { scanned, done, found };
            const played = await call("play", { fileId: tone.id, fromSample: 0, channels: null });
            const position = await event("playback://position", 5000, (p) => p.fileId === tone.id);
            return { scanned: scanned.ok, error: done?.error ?? null, played: "ok" in played ? played.ok : played.err, position, id: tone.id };
          },
          { folder, filter: { ...emptyFilter, query: "tone" } },
        );
        equal([got.scanned, got.error, got.played], [null, null, null], `scan and play (${JSON.stringify(got)})`);
        let audio = await fresh.control("audio");
        for (let i = 0; i < 100 && !(audio.peak > 0); i++) {
          await new Promise((r) => setTimeout(r, 20));
          audio = await fresh.control("audio");
        }
        if (!(audio.peak > 0)) throw new Error(`the output stayed silent: ${JSON.stringify(audio)}`);
        if (got.position === null) throw new Error("no playback://position of the played file reached the page");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "a two-minute stereo sound: partial sketches come before the final one, play sounds and moves the playhead, stop keeps it, reversed play starts at the end",
    async (page) => {
      // In mock mode no background pass sketches the new sound, which could finish the sketch
      // before the pick and leave nothing partial to see: the pick makes the only sketch.
      const fresh = await startHost({ mock: true });
      try {
        const folder = join(fresh.dataDir, "..", "long");
        mkdirSync(folder, { recursive: true });
        const file = join(folder, "sweep-long.wav");
        const made = spawnSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", "2", file, "synth", "120", "sine", "200-2000", "sine", "300"]);
        if (made.status !== 0) throw new Error(`sox could not make the long file: ${made.stderr}`);
        const duration = 120 * 48000;
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("dialog", { outcome: "chosen", paths: [folder] });
        await page.locator(".welcome button.primary").click();
        await waitRows(page, (n) => n.length === 1, "the long sound listed");
        const preview = () => page.evaluate(() => globalThis.__kestrunPreview());
        const until = async (what, check, limit = WAIT_MS * 2) => {
          const end = Date.now() + limit;
          let p;
          while (Date.now() < end) {
            p = await preview();
            if (check(p)) return p;
            await page.waitForTimeout(50);
          }
          throw new Error(`${what}: ${JSON.stringify(p)}`);
        };
        // The only row is picked at once, silently: its sketch grows (columns first, then
        // colours), then its window comes.
        const complete = (x) => x.readyColumns === x.columns && x.readyColors === x.colors;
        // Sketching two minutes of sound is CPU work that a loaded machine stretches: this waits
        // for the condition with a limit far beyond the normal few seconds, it does not time it.
        const shown = await until("the final sketch and a window", (p) => {
          const last = p.sketches.at(-1);
          return last && complete(last) && p.detail !== null;
        }, WAIT_MS * 8);
        const first = shown.sketches.findIndex(complete);
        if (first < 1 || complete(shown.sketches[0]))
          throw new Error(`no partial sketch before the final one: ${JSON.stringify(shown.sketches)}`);
        equal([shown.playing, shown.selection.end, shown.view.to], [false, duration, duration], "silent pick, whole-file selection and view");

        await page.getByRole("button", { name: "Слушать", exact: true }).click();
        const moving = await until("the playhead moving", (p) => p.playing && p.playhead > 0);
        let audio = await fresh.control("audio");
        for (let i = 0; i < 100 && !(audio.peak > 0 && audio.playing); i++) {
          await new Promise((r) => setTimeout(r, 20));
          audio = await fresh.control("audio");
        }
        if (!(audio.peak > 0 && audio.playing)) throw new Error(`the output stayed silent: ${JSON.stringify(audio)}`);
        await until("a later position", (p) => p.playhead > moving.playhead);

        await page.getByRole("button", { name: "Стоп", exact: true }).click();
        const stopped = await until("the stop", (p) => !p.playing);
        await page.waitForTimeout(300);
        const still = await preview();
        if (still.playing || still.playhead !== stopped.playhead || !(still.playhead > 0))
          throw new Error(`after the stop the playhead moved or went home: ${JSON.stringify([stopped.playhead, still.playhead])}`);
        for (let i = 0; i < 100 && audio.playing; i++) {
          await new Promise((r) => setTimeout(r, 20));
          audio = await fresh.control("audio");
        }
        if (audio.playing) throw new Error("the output still sounds after the stop");

        await page.getByRole("button", { name: "В начало", exact: true }).click();
        await until("the playhead at the start", (p) => p.playhead === 0);
        await page.getByRole("button", { name: "Реверс", exact: true }).click();
        await until("reverse on", (p) => p.reverse);
        await page.getByRole("button", { name: "Слушать", exact: true }).click();
        const reversed = await until("a reversed start", (p) => p.playing && p.playhead > 0);
        if (reversed.playhead < duration - 48000 * 5) throw new Error(`the reversed play started at ${reversed.playhead}`);
        await until("the playhead going back", (p) => p.playing && p.playhead < reversed.playhead);
        await page.getByRole("button", { name: "Стоп", exact: true }).click();
        await until("the last stop", (p) => !p.playing);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the DAW watch tells a main page, unasked, that the mock workstation went and came back",
    async (page) => {
      // Only a mock workstation can be steered, and only with the failures it knows.
      const refusal = (h, body) => h.control("daw", body).then(() => "accepted", (e) => e.message);
      const live = await refusal(host, { failure: "disconnected" });
      if (!live.includes("409")) throw new Error(`steering the live adapter: ${live}`);
      const fresh = await startHost({ mock: true });
      try {
        const wrong = await refusal(fresh, { failure: "crashed" });
        if (!wrong.includes("400")) throw new Error(`an unknown failure: ${wrong}`);
        await page.goto(`${fresh.url}&window=main`);
        // The page's own start-up asks for the DAW state too; a failure steered before it is done
        // could reach the page through that answer, and the watch then has nothing new to tell.
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        const got = await inPage(page, async ({ frames }) => {
          const control = (body) =>
            fetch(`/__test/daw${location.search}`, { method: "POST", body: JSON.stringify(body) }).then((r) => r.status);
          // The newest "daw://state" once want(state) holds, within 15 s; else the newest one.
          const newest = async (want) => {
            const end = Date.now() + 15_000;
            for (;;) {
              const states = frames.filter((f) => f.event === "daw://state").map((f) => f.payload);
              const last = states.at(-1) ?? null;
              if ((last && want(last)) || Date.now() > end) return last;
              await new Promise((r) => setTimeout(r, 50));
            }
          };
          const statuses = [await control({ failure: "disconnected" })];
          const gone = await newest((s) => s.link === "disconnected");
          statuses.push(await control({ failure: null }));
          const back = await newest((s) => s.link === "connected");
          return { statuses, gone, back };
        });
        equal(got.statuses, [200, 200], "control answers");
        equal([got.gone?.link, JSON.parse(got.gone?.error ?? "{}").code], ["disconnected", "daw.notRunning"], "gone");
        equal([got.back?.link, got.back?.sessionName, got.back?.sampleRate], ["connected", "Kestrun Demo", 48000], "back");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the page shows the banner when the host reports contract 20",
    async (page) => {
      await host.control("contract", { version: 20 });
      try {
        await page.goto(host.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await expectText(page, ".skew-versions", "страница 21, программа 20");
      } finally {
        await host.control("contract", { version: 21 });
      }
    },
  ],
  [
    "the page shows a start-up error line by line",
    async (page) => {
      // Unreadable settings and an index that cannot be opened: two lines of start-up error.
      const broken = await startHost({
        prepare: (dir) => {
          writeFileSync(join(dir, "settings.json"), "{not json");
          mkdirSync(join(dir, "library.db"));
        },
      });
      try {
        await page.goto(broken.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await page.locator(".message-line").click();
        const rows = await page.locator(".message-log-row .message-text").allTextContents();
        // Newest first; a command that fails on the missing index may add a line above them.
        equal(rows.slice(-2), [`Не удалось открыть индекс в ${broken.dataDir}. Перезапустите Kestrun`, "Настройки не прочитались — взяты обычные"], "log rows");
      } finally {
        await broken.stop();
      }
    },
  ],
  [
    "a folder answer adds a generated library: queue, progress and done reach the page, no “nothing found” during its first scan, door finds the doors, duration sorts, scrolling pages, a widened column keeps its width after a reload, which brings back the query, the sound and the sort",
    async (page) => {
      // The mock workstation: the start-up's DAW state is a connected demo session.
      const fresh = await startHost({ mock: true });
      try {
        const folder = join(fresh.dataDir, "..", "library");
        const doors = makeLibrary(folder, 1000, 24);
        // The page's own socket: the scan's events as they arrive.
        const events = [];
        page.on("websocket", (ws) =>
          ws.on("framereceived", ({ payload }) => {
            if (typeof payload !== "string") return;
            const frame = JSON.parse(payload);
            if (frame.event) events.push([frame.event, frame.payload]);
          }),
        );
        await page.setViewportSize({ width: 1400, height: 1100 });
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("dialog", { outcome: "chosen", paths: [folder] });
        // "Nothing found" flashed after the library was added, before its first sounds were listed.
        await page.evaluate(() => {
          globalThis.__emptyTexts = [];
          const seen = () => {
            const text = document.querySelector(".table-empty")?.textContent;
            if (text && globalThis.__emptyTexts.at(-1) !== text) globalThis.__emptyTexts.push(text);
          };
          new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, characterData: true });
        });
        await page.locator(".welcome button.primary").click();

        const until = Date.now() + WAIT_MS * 2;
        while (Date.now() < until && !events.some(([e]) => e === "index://done")) await page.waitForTimeout(100);
        const names = events.map(([e]) => e);
        for (const want of ["index://queue", "index://progress", "index://done"])
          if (!names.includes(want)) throw new Error(`no ${want} reached the page: ${JSON.stringify(names)}`);
        const done = events.find(([e]) => e === "index://done")[1];
        if (done?.error) throw new Error(`the scan failed: ${JSON.stringify(done)}`);
        if (names.indexOf("index://progress") > names.indexOf("index://done")) throw new Error("progress after done");
        await waitRows(page, (n) => n.length > doors.length, "rows after the scan");
        const emptyTexts = await page.evaluate(() => globalThis.__emptyTexts);
        if (emptyTexts.some((t) => t.startsWith("Ничего не найдено"))) throw new Error(`the first scan showed ${JSON.stringify(emptyTexts)}`);

        await page.locator(".query-input").fill("door");
        const found = await waitRows(page, (n) => n.length === doors.length && n.every((x) => x.startsWith("door")), "door");
        equal([...found].sort(), [...doors].sort(), "the door sounds");

        await page.locator(".th.col-duration").click();
        const arrow = await page.locator(".th.col-duration .th-sort").textContent({ timeout: WAIT_MS });
        const want = arrow === "▲" ? doors : [...doors].reverse();
        await waitRows(page, (n) => JSON.stringify(n) === JSON.stringify(want), `sorted by duration ${arrow}`);

        // The 1,000 come in pages: scrolling to the end asks for the next one.
        await page.locator(".query-input").fill("");
        const count = () => page.locator(".results").getAttribute("aria-rowcount").then(Number);
        const first = await (async () => {
          const end = Date.now() + WAIT_MS;
          while (Date.now() < end && (await count()) < 100) await page.waitForTimeout(100);
          return count();
        })();
        if (first < 100 || first >= 1000) throw new Error(`a first page of ${first} rows`);
        const end = Date.now() + WAIT_MS;
        while (Date.now() < end && (await count()) <= first) {
          await page.locator(".table-body").evaluate((e) => e.scrollTo(0, e.scrollHeight));
          await page.waitForTimeout(100);
        }
        if ((await count()) <= first) throw new Error(`scrolling to the end left ${first} rows`);

        // A widened column's width is saved in the settings and read back by the next start-up.
        const column = page.locator(".th.col-sampleRate");
        const width = async () => Math.round((await column.boundingBox()).width);
        const before = await width();
        const grip = await column.locator(".th-resize").boundingBox();
        await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
        await page.mouse.down();
        await page.mouse.move(grip.x + grip.width / 2 + 60, grip.y + grip.height / 2, { steps: 6 });
        await page.mouse.up();
        const widened = await width();
        if (widened < before + 40) throw new Error(`the column went from ${before} to ${widened} px`);
        const saved = async () => {
          const settings = await inPage(page, async ({ call }) => (await call("get_settings")).ok);
          return (settings?.columns ?? []).find((c) => c.key === "sampleRate")?.width;
        };
        const until2 = Date.now() + WAIT_MS;
        let stored = await saved();
        while (Date.now() < until2 && Math.abs((stored ?? 0) - widened) > 2) {
          await page.waitForTimeout(100);
          stored = await saved();
        }
        if (Math.abs((stored ?? 0) - widened) > 2) throw new Error(`saved width ${stored}, shown ${widened}`);

        // The view comes back with the page: it came back empty after the page's process died.
        await page.locator(".query-input").fill("door");
        await waitRows(page, (n) => n.length === doors.length, "door again");
        await page.locator(".table-rows .tr").nth(3).click();
        const chosen = await page.locator('.table-rows .tr[aria-selected="true"] .name-text').textContent({ timeout: WAIT_MS });
        const sorted = await rowNames(page);
        await page.waitForFunction(() => location.hash.startsWith("#view=") && decodeURIComponent(location.hash).includes('"query":"door"'), null, { timeout: WAIT_MS });
        await page.waitForTimeout(600);
        await page.reload();
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await waitRows(page, (n) => JSON.stringify(n) === JSON.stringify(sorted), "the door sounds in the same sort after the reload");
        if ((await page.locator(".query-input").inputValue()) !== "door") throw new Error("the query did not come back");
        await page.locator(".th.col-duration .th-sort").waitFor({ timeout: WAIT_MS });
        await page.locator('.table-rows .tr[aria-selected="true"] .name-text', { hasText: chosen }).waitFor({ timeout: WAIT_MS });
        await page.locator(".message-line .message-text", { hasText: "запущена снова" }).waitFor({ timeout: WAIT_MS });
        const reloaded = await width();
        if (Math.abs(reloaded - widened) > 2) throw new Error(`after the reload the column is ${reloaded} px, not ${widened}`);
        equal(await errorNotices(page), [], "error notices of the reloaded start-up");
        const daw = await inPage(page, async ({ call }) => (await call("get_daw_state")).ok);
        equal([daw?.link, daw?.sessionName], ["connected", "Kestrun Demo"], "DAW state in mock mode");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the search bar's add-pair chip stores its pair, and the next search is widened by it",
    async (page) => {
      const fresh = await startHost({ mock: true });
      try {
        const folder = join(fresh.dataDir, "..", "library");
        mkdirSync(folder, { recursive: true });
        for (const name of ["zonk-01", "zonk-02", "wind-01"]) writeFileSync(join(folder, `${name}.wav`), silentWav(100));
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("dialog", { outcome: "chosen", paths: [folder] });
        await page.locator(".welcome button.primary").click();
        await waitRows(page, (n) => n.length === 3, "rows after the scan");

        // The glossary knows no "зонк": the search offers the library's Latin word instead.
        await page.locator(".query-input").fill("зонк");
        const offer = page.locator(".chip.translit", { hasText: "zonk" });
        await offer.waitFor({ timeout: WAIT_MS });
        await offer.locator(".chip-add").click();

        // The chip's own search after the answer already takes the pair from the glossary.
        await page.locator(".chip:not(.translit)", { hasText: "zonk" }).waitFor({ timeout: WAIT_MS });
        await waitRows(page, (n) => n.length === 2 && n.every((x) => x.startsWith("zonk")), "zonk after the pair");
        const stored = await inPage(page, async ({ call }) => (await call("glossary_find", { query: "зонк", limit: 5 })).ok);
        equal(
          stored?.entries?.map((e) => [e.ru, e.en, e.origin]),
          [[["зонк"], ["zonk"], "user"]],
          "the stored pair",
        );
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "two libraries from one folder answer: choosing one and then one of its folders narrows the results, Control-click adds the other",
    async (page) => {
      const fresh = await startHost();
      try {
        const root = join(fresh.dataDir, "..");
        makeFolders(root, {
          "alpha/doors": ["door-01", "door-02", "door-03"],
          "alpha/wind": ["wind-01", "wind-02"],
          beta: ["rain-01", "rain-02", "rain-03", "rain-04"],
        });
        await withLibraries(page, fresh, [join(root, "alpha"), join(root, "beta")], 9);
        await page.locator('.library-cell[aria-label="alpha"]').click();
        await page.locator('.library-cell[aria-label="alpha"][aria-pressed="true"]').waitFor();
        await waitRows(page, (n) => n.length === 5 && n.every((x) => /^(door|wind)-/.test(x)), "the library alpha");
        await page.locator(".folder-row", { hasText: "doors" }).click();
        await waitRows(page, (n) => n.length === 3 && n.every((x) => x.startsWith("door-")), "the folder doors");
        await page.locator('.library-cell[aria-label="beta"]').click({ modifiers: ["Control"] });
        await expectText(page, ".side-folders .side-count", "в выбранных библиотеках: 2");
        await waitRows(page, (n) => n.length === 9, "both libraries, no folder");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "a collection made with the + button takes a dragged row and says so",
    async (page) => {
      const fresh = await startHost();
      try {
        const root = join(fresh.dataDir, "..");
        makeFolders(root, { library: ["door-01", "door-02", "wind-01"] });
        await withLibraries(page, fresh, [join(root, "library")], 3);
        await page.locator(".new-collection").click();
        await page.locator(".collection-dialog input").first().fill("Двери");
        await page.locator(".collection-dialog input").first().press("Enter");
        await messageShown(page, "Подборка создана");
        const target = page.locator(".side-collections .collection-row", { hasText: "Двери" });
        const to = await target.boundingBox();
        const from = await page.locator(".table-rows .tr").first().boundingBox();
        await page.mouse.move(from.x + 60, from.y + from.height / 2);
        await page.mouse.down();
        await page.mouse.move(from.x + 70, from.y + from.height / 2 + 8, { steps: 3 });
        await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
        await page.mouse.up();
        await messageShown(page, "В подборке «Двери»: +1");
        await expectText(page, ".side-collections .collection-row .tree-count", "1");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "three files dropped through the host open as outside files and the first plays; a collection made with only that sound is created empty",
    async (page) => {
      const fresh = await startHost();
      try {
        const files = makeTones(join(fresh.dataDir, "..", "loose"), ["loose-1", "loose-2", "loose-3"], 3);
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("drop", { window: "main", paths: files });
        const rows = page.locator(".side-external .external-row");
        await page.locator('.side-external .external-row[aria-current="true"]', { hasText: "loose-1" }).waitFor({ timeout: WAIT_MS });
        // The host lists them in its own order.
        equal((await rows.allTextContents()).map((t) => t.replace(/wav$/, "")).sort(), ["loose-1", "loose-2", "loose-3"], "outside files");
        const audio = await audioUntil(fresh, (a) => a.peak > 0 && a.playing);
        if (!(audio.peak > 0 && audio.playing)) throw new Error(`the first dropped file is not heard: ${JSON.stringify(audio)}`);
        const selected = (await page.evaluate(() => globalThis.__kestrunPreview())).selectedId;
        if (!(selected < 0)) throw new Error(`the selected sound ${selected} is not an outside one`);

        await page.evaluate((id) => globalThis.__kestrunNewCollection([id]), selected);
        await page.locator(".collection-dialog", { hasText: "Выбранные звуки сразу попадут в неё" }).waitFor();
        await page.locator(".collection-dialog input").first().fill("Сторонние");
        await page.locator(".collection-dialog input").first().press("Enter");
        await messageShown(page, "Подборка создана");
        const collections = await inPage(page, async ({ call }) => (await call("list_collections")).ok);
        equal(collections.map((c) => [c.name, c.itemCount]), [["Сторонние", 0]], "collections");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the cover tile size set with its fader survives a reload",
    async (page) => {
      const fresh = await startHost();
      try {
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        const fader = async () => {
          await page.locator('.info-tab[data-tab="covers"]').click();
          return page.getByRole("slider", { name: "Размер обложек" });
        };
        const slider = await fader();
        await slider.focus();
        await page.keyboard.press("ArrowRight");
        await page.keyboard.press("ArrowRight");
        equal(await slider.getAttribute("aria-valuenow"), "88", "the fader after two steps");
        let stored;
        for (let i = 0; i < 100 && stored !== 88; i++) {
          await page.waitForTimeout(50);
          stored = (await inPage(page, async ({ call }) => (await call("get_settings")).ok))?.coverTileSize;
        }
        equal(stored, 88, "the saved tile size");
        await page.reload();
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        equal(await (await fader()).getAttribute("aria-valuenow"), "88", "the fader after the reload");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the wave area: lanes and their labels, LFE at the bottom, the selection and its edges, markers at the edge, edge grabs, a double click; screenshots of three modes",
    async (page) => {
      // No handles: their band behind the wave would tint the background the checks compare with.
      const fresh = await startHost({
        prepare: (dir) =>
          writeFileSync(join(dir, "settings.json"), JSON.stringify({ language: "ru", autoAudition: false, handles: { ms: 0 } })),
      });
      try {
        const folder = join(fresh.dataDir, "..", "waves");
        mkdirSync(folder, { recursive: true });
        // Quiet tones after half a second of silence, so no bar reaches a label's corner.
        writeFileSync(join(folder, "stereo-quiet.wav"), toneWav({ amps: [0.1, 0.1], seconds: 3.5, pad: 0.5 }));
        writeFileSync(join(folder, "mono-quiet.wav"), toneWav({ amps: [0.1], seconds: 3.5, pad: 0.5 }));
        // Only the fourth channel (LFE in the file's order) sounds.
        writeFileSync(join(folder, "six-lfe.wav"), toneWav({ amps: [0, 0, 0, 0.8, 0, 0], seconds: 3.5, pad: 0.5 }));
        // Every channel at −30 dBFS: traces a pixel or so high, right at the lanes' axes.
        writeFileSync(join(folder, "six-quiet.wav"), toneWav({ amps: new Array(6).fill(0.0316), seconds: 3.5, pad: 0.5 }));
        writeFileSync(join(folder, "markers.wav"), toneWav({ amps: [0.5], seconds: 4, cues: [48000, 96000] }));
        const sweep = join(folder, "sweep-stereo.wav");
        const made = spawnSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", "2", sweep, "synth", "4", "sine", "80-9000", "pinknoise", "tremolo", "1.5", "70", "vol", "0.6"]);
        if (made.status !== 0) throw new Error(`sox could not make the sweep: ${made.stderr}`);
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("dialog", { outcome: "chosen", paths: [folder] });
        await page.locator(".welcome button.primary").click();
        await waitRows(page, (n) => n.length === 6, "the six sounds listed");
        const preview = () => page.evaluate(() => globalThis.__kestrunPreview());
        const until = async (what, check) => {
          const end = Date.now() + WAIT_MS;
          let p;
          while (Date.now() < end) {
            p = await preview();
            if (check(p)) return p;
            await page.waitForTimeout(50);
          }
          throw new Error(`${what}: ${JSON.stringify(p)}`);
        };
        // Picks a sound and waits for its window, its final sketch and the end of any cross-fade;
        // with `synced`, for its found sync point too (until then the sync flag stands at the
        // start, over the first lane's label).
        const open = async (name, channels, synced = false) => {
          await page.locator(".table-rows .tr", { hasText: name }).click();
          await until(`${name} shown`, (p) => {
            const last = p.sketches.at(-1);
            return (
              p.detail?.channels === channels &&
              last &&
              last.readyColumns === last.columns &&
              last.readyColors === last.colors &&
              (!synced || p.syncSource !== null)
            );
          });
          await page.waitForTimeout(400);
          return preview();
        };
        await page.getByRole("button", { name: "Волна", exact: true }).click();

        await open("stereo-quiet", 2, true);
        const stereo = await page.evaluate(compareLanes, ["L", "R"]);
        for (const [i, lane] of stereo.entries())
          if (lane.label !== 0 || lane.ink < 10) throw new Error(`stereo lane ${i} does not carry its label: ${JSON.stringify(stereo)}`);
        await open("mono-quiet", 1, true);
        const mono = await page.evaluate(compareLanes, [null]);
        if (mono[0].label !== 0 || !(mono[0].wave > 0)) throw new Error(`a mono lane with a label or without its wave: ${JSON.stringify(mono)}`);
        await open("six-lfe", 6, true);
        const six = await page.evaluate(compareLanes, ["L", "C", "R", "Ls", "Rs", "LFE"]);
        if (six.some((lane) => lane.label !== 0)) throw new Error(`six lanes with other labels: ${JSON.stringify(six)}`);
        if (!(six[5].wave > 50) || six.slice(0, 5).some((lane) => lane.wave !== 0))
          throw new Error(`the sounding LFE channel is not drawn in the bottom lane alone: ${JSON.stringify(six)}`);
        // The axes lay over the traces and hid most of a quiet 5.1 sound's channels.
        await open("six-quiet", 6, true);
        const quiet = await page.evaluate(compareLanes, ["L", "C", "R", "Ls", "Rs", "LFE"]);
        if (quiet.some((lane) => lane.trace < 50)) throw new Error(`a quiet 5.1 sound leaves lanes without a trace: ${JSON.stringify(quiet)}`);

        // A drag selects; the fill lies between the edges, and each edge has its marks.
        const shown = await open("markers", 1);
        const box = await page.locator(".wave").boundingBox();
        await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
        await page.mouse.up();
        const picked = await until("a dragged selection", (p) => p.selection.start > 0 && p.selection.end < shown.detail.frames);
        await page.waitForTimeout(200);
        const spp = (picked.view.to - picked.view.from) / box.width;
        const xOf = (sample) => (sample - picked.view.from) / spp;
        const [xs, xe] = [xOf(picked.selection.start), xOf(picked.selection.end)];
        if (Math.abs(xs - box.width * 0.3) > 1 || Math.abs(xe - box.width * 0.6) > 1)
          throw new Error(`the selection's edges are at ${xs} and ${xe}, not under the drag`);
        const H = box.height;
        const [edgeTop, edgeBottom, endTop, inside, outside] = await page.evaluate(wavePixels, [
          [xs, 1],
          [xs, H - 2],
          [xe, 1],
          [(xs + xe) / 2, 2],
          [xs - 12, 2],
        ]);
        const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 3);
        const accent = [20, 200, 180];
        for (const [what, got, want] of [
          ["the start's top mark", edgeTop, accent],
          ["the start's bottom mark", edgeBottom, accent],
          ["the end's top mark", endTop, accent],
          ["the fill", inside, [13, 35, 36]],
          ["outside the selection", outside, [12, 13, 16]],
        ])
          if (!near(got, want)) throw new Error(`${what} is ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);

        // Markers: one 2 px outside the left edge still shows at the edge, one 10 px outside not.
        const markerAt = async (outsidePx) => {
          const span = 24000;
          const from = 48000 + Math.round((outsidePx * span) / box.width);
          await page.evaluate((v) => globalThis.__kestrunShowView(v), { from, to: from + span });
          await until("the view for a marker", (p) => p.view.from === from);
          await page.waitForTimeout(400);
          const [px] = await page.evaluate(wavePixels, [[0, H - 1]]);
          return px;
        };
        const amber = [196, 160, 80];
        const twoOut = await markerAt(2);
        const tenOut = await markerAt(10);
        if (!near(twoOut, amber) && !(twoOut[0] > twoOut[2] + 40)) throw new Error(`a marker 2 px outside leaves ${JSON.stringify(twoOut)} at the edge`);
        if (tenOut[0] > tenOut[2] + 20) throw new Error(`a marker 10 px outside shows at the edge: ${JSON.stringify(tenOut)}`);

        // Back to the whole file: a double click selects all of it.
        await page.mouse.dblclick(box.x + box.width / 2, box.y + H / 2);
        const whole = await until("the whole file selected", (p) => p.selection.start === 0 && p.selection.end === shown.detail.frames);
        // Grab the start within 6 px near the top: shift moves it at a fifth of the pointer.
        await page.mouse.move(box.x + box.width * 0.3, box.y + H / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.4, box.y + H / 2, { steps: 4 });
        await page.mouse.up();
        const before = await until("a second selection", (p) => p.selection.start > 0);
        const wspp = (before.view.to - before.view.from) / box.width;
        const startX = (before.selection.start - before.view.from) / wspp;
        await page.mouse.move(box.x + startX + 5, box.y + 4);
        await page.mouse.down();
        await page.keyboard.down("Shift");
        await page.mouse.move(box.x + startX + 55, box.y + 4, { steps: 5 });
        await page.keyboard.up("Shift");
        const fine = await until("the start moved", (p) => p.selection.start !== before.selection.start);
        await page.mouse.move(box.x + startX + 75, box.y + 4, { steps: 2 });
        await page.mouse.up();
        const coarse = await until("the start moved on", (p) => p.selection.start !== fine.selection.start);
        const moved = (a, b) => (b.selection.start - a.selection.start) / wspp;
        if (Math.abs(moved(before, fine) - 10) > 1.5 || Math.abs(moved(fine, coarse) - 20) > 1.5 || coarse.selection.end !== before.selection.end)
          throw new Error(`the grabbed start moved ${moved(before, fine)} px with shift, then ${moved(fine, coarse)} px: ${JSON.stringify([before.selection, coarse.selection])}`);
        if (whole.syncTouched) throw new Error("the double click left the sync point touched");

        // Screenshots of one stereo sound in the three modes, kept for review.
        const shots = join(dirname(dirname(dirname(resolve(HOST_BINARY)))), "ui-screens");
        mkdirSync(shots, { recursive: true });
        await open("sweep-stereo", 2);
        for (const [mode, button] of [["wave", "Волна"], ["waveSpectro", "Волна и спектр"], ["spectro", "Спектр"]]) {
          await page.getByRole("button", { name: button, exact: true }).click();
          await until(`the ${mode} window`, (p) => p.detail !== null);
          await page.waitForTimeout(500);
          await page.locator(".area-preview").screenshot({ path: join(shots, `wave-${mode}.png`) });
        }
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "in mock mode the voice button puts «дверь машины» into the query and the search runs; a denial shows its settings action, which starts the settings",
    async (page) => {
      const fresh = await startHost({ mock: true });
      try {
        const root = join(fresh.dataDir, "..");
        makeFolders(root, { library: ["дверь машины 01", "дверь дома 02", "ветер 03"] });
        await withLibraries(page, fresh, [join(root, "library")], 3);
        await page.getByRole("button", { name: "Голос", exact: true }).click();
        // The script's final text, 750 ms after the start, becomes the query and is searched.
        await page.waitForFunction(() => document.querySelector(".query-input")?.value === "дверь машины", null, {
          timeout: WAIT_MS,
        });
        await waitRows(page, (n) => n.length === 1 && n[0].startsWith("дверь машины"), "rows of the spoken query");
        await page.locator('.mic[aria-pressed="false"]').waitFor({ timeout: WAIT_MS });
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
      const denied = await startHost({ mock: true, env: { KS_MOCK_SPEECH: "denied" } });
      try {
        await page.goto(denied.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await page.getByRole("button", { name: "Голос", exact: true }).click();
        await messageShown(page, "Нет доступа к распознаванию речи");
        await page.locator(".message-action", { hasText: "Открыть настройки звука" }).click();
        let started = [];
        for (let i = 0; i < 100 && started.length === 0; i++) {
          await page.waitForTimeout(50);
          started = await denied.control("started");
        }
        equal(started, [["pavucontrol"]], "the settings started");
        equal(await page.locator(".query-input").inputValue(), "", "the query after the denial");
      } finally {
        await denied.stop();
      }
    },
  ],
  [
    "in mock mode the status bar shows the demo session, its format, the track and the cursor; Spot places a clip on SFX 3 and says so",
    async (page) => {
      const fresh = await spotReady(page);
      try {
        await expectText(page, ".status-session-name", "Kestrun Demo");
        await expectText(page, ".status-session-format", "48k/24");
        await expectText(page, ".status-track-name", "SFX 3");
        await expectText(page, ".status-cursor-time", "01:00:12:08");
        await page.locator(".spot-button").click();
        await messageShown(page, "Поставлено на SFX 3 в 01:00:12:08");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "a spot with a 2-frame sync fade, fades held back 3 s: the fades' waiting and their end reach the page",
    async (page) => {
      const events = pageEvents(page);
      const fresh = await spotReady(page);
      try {
        await fresh.control("daw", { fadeDelayMs: 3000 });
        await page.locator(".spot-fade-select").selectOption("len:2");
        // Inside the selection: the whole short file is chosen, so there is no sound outside it.
        await page.locator(".spot-placement:not([disabled])").click();
        await page.getByRole("button", { name: "Фейд внутри" }).waitFor({ timeout: WAIT_MS });
        await page.locator(".spot-button").click();
        await messageShown(page, "Поставлено на SFX 3 в 01:00:12:08");
        await messageShown(page, "Фейды: Pro Tools загружает пресет…");
        const until = Date.now() + WAIT_MS;
        while (Date.now() < until && !events.includes("spot://fades")) await page.waitForTimeout(100);
        const order = events.filter((e) => e.startsWith("spot://"));
        equal(order, ["spot://fades-waiting", "spot://fades"], "the fades' events");
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "export writes the sound into the export folder, and again under the next number",
    async (page) => {
      let out = null;
      const fresh = await spotReady(page, (dir) => {
        // In mock mode the data folder is its "mock" sub-folder.
        out = join(dir, "..", "export");
        mkdirSync(out);
        mkdirSync(join(dir, "mock"));
        writeFileSync(join(dir, "mock", "settings.json"), JSON.stringify({ language: "ru", exportFolder: out }));
      });
      try {
        await page.locator(".spot-export").click();
        await messageShown(page, "Скопировано в папку: tone-440");
        await page.locator(".spot-export").click();
        // A file still being written has a hidden name of its own until it is done.
        const done = () => readdirSync(out).filter((n) => !n.startsWith("."));
        const until = Date.now() + WAIT_MS;
        while (Date.now() < until && done().length < 2) await page.waitForTimeout(100);
        const names = done().sort();
        equal(names.length, 2, `files in the export folder (${JSON.stringify(names)})`);
        const [first, second] = names.map((n) => Number(/(\d+)\.wav$/.exec(n)?.[1]));
        equal(second, first + 1, `the second file's number (${JSON.stringify(names)})`);
        await messageShown(page, names[1]);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the header's joystick button lights while the joystick window is open, following its event",
    async (page) => {
      const events = pageEvents(page);
      await page.goto(`${host.url}&window=main`);
      const button = page.locator(".joystick-toggle");
      const lit = async (want, what) => {
        const until = Date.now() + WAIT_MS;
        while (Date.now() < until && (await button.getAttribute("aria-pressed")) !== String(want)) await page.waitForTimeout(50);
        equal(await button.getAttribute("aria-pressed"), String(want), what);
        equal(await button.evaluate((b) => b.classList.contains("on")), want, `${what} (class)`);
      };
      await lit(false, "at start");
      await button.click();
      await lit(true, "after the first click");
      await button.click();
      await lit(false, "after the second click");
      equal(events.filter((n) => n === "joystick://window").length, 2, "window events");
      // Opened and closed from elsewhere: the button follows the event alone.
      await inPage(page, async ({ call }) => call("toggle_joystick_window"));
      await lit(true, "opened from another socket");
      await inPage(page, async ({ call }) => call("toggle_joystick_window"));
      await lit(false, "closed from another socket");
      equal(await errorNotices(page), [], "error notices");
    },
  ],
  [
    "the joystick page steps down to SFX 4 in both pages' pills, and its Spot reaches only the main page, which spots",
    async (page) => {
      const fresh = await spotReady(page);
      const joy = await page.context().newPage();
      try {
        const joyEvents = pageEvents(joy);
        await joy.goto(`${fresh.url}&window=joystick`);
        await joy.locator(".joy-track", { hasText: "SFX 3" }).waitFor({ timeout: WAIT_MS });
        await joy.getByRole("button", { name: "Дорожка ниже" }).click();
        await joy.locator(".joy-track", { hasText: "SFX 4" }).waitFor({ timeout: WAIT_MS });
        await expectText(page, ".status-track-name", "SFX 4");
        await joy.locator(".joy-spot").click();
        await messageShown(page, "Поставлено на SFX 4 в 01:00:12:08");
        // A round trip on the joystick page's socket: the spot's events have reached it by now.
        await joy.getByRole("button", { name: "Дорожка выше" }).click();
        await joy.locator(".joy-track", { hasText: "SFX 3" }).waitFor({ timeout: WAIT_MS });
        if (joyEvents.includes("joystick://spot")) throw new Error(`the joystick page heard the spot: ${JSON.stringify(joyEvents)}`);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await joy.close();
        await fresh.stop();
      }
    },
  ],
  [
    "in mock mode the set-up holds the default global keys, and a press of the down key steps to SFX 4 in every page",
    async (page) => {
      const fresh = await startHost({ mock: true });
      try {
        // The set-up installs the keys after the host listens: on a loaded machine the first
        // look may come before it.
        let registered = [];
        for (const end = Date.now() + WAIT_MS; Date.now() < end && registered.length < 4; await new Promise((r) => setTimeout(r, 50)))
          registered = await fresh.control("registered");
        equal(registered.map((k) => [k.code, k.modifiers]), [["F13", 0], ["F14", 0], ["F15", 0], ["F16", 0]], "registered");
        await page.goto(`${fresh.url}&window=main`);
        const got = await inPage(
          page,
          async ({ frames, open }, id) => {
            const joy = await open("joystick");
            const pressed = await fetch(`/__test/shortcut${location.search}`, { method: "POST", body: JSON.stringify({ id }) });
            const result = (all) => all.find((f) => f.event === "joystick://result")?.payload;
            const until = Date.now() + 10000;
            while (Date.now() < until && !(result(frames) && result(joy.frames))) await new Promise((r) => setTimeout(r, 20));
            return { handled: await pressed.json(), main: result(frames), joystick: result(joy.frames) };
          },
          registered[1].id,
        );
        equal(got.handled, "down", "the handled direction");
        for (const window of ["main", "joystick"])
          equal([got[window]?.direction, got[window]?.trackName], ["down", "SFX 4"], `${window} page's result`);
      } finally {
        await fresh.stop();
      }
    },
  ],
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
    "the help opens at the start; a link to the global keys pushes the place, Back returns; a ? button opens its section; Escape clears the search, then closes",
    async (page) => {
      await page.goto(host.url);
      await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
      await page.locator(".header-help").click();
      await helpPlace(page, "start");
      await page.locator(".help-back[disabled]").waitFor({ timeout: WAIT_MS });
      await page.locator('.help-chapter a[href="#keyboard#global"]').first().click();
      await helpPlace(page, "keyboard", "global");
      const { offset, atEnd } = await headingOffset(page, "global");
      if (Math.abs(offset) > 30 && !atEnd) throw new Error(`the global keys' heading is ${offset} px from the top`);
      await page.locator(".help-back:not([disabled])").click();
      await helpPlace(page, "start");
      await page.locator(".help-back[disabled]").waitFor({ timeout: WAIT_MS });
      await page.locator(".help-search").fill("клавиш");
      await page.locator(".help-hit").first().waitFor({ timeout: WAIT_MS });
      await page.keyboard.press("Escape");
      equal(await page.locator(".help-search").inputValue(), "", "the search after Escape");
      await helpPlace(page, "start");
      await page.keyboard.press("Escape");
      await page.locator(".help-dialog").waitFor({ state: "detached", timeout: WAIT_MS });
      await page.locator('.help-button[data-topic="search"]').click();
      await helpPlace(page, "search", "syntax");
      await page.keyboard.press("Escape");
      await page.locator(".help-dialog").waitFor({ state: "detached", timeout: WAIT_MS });
    },
  ],
  [
    "the help's copy-log button puts the support report on the host's clipboard and says how many lines",
    async (page) => {
      const fresh = await startHost();
      try {
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await page.locator(".header-help").click();
        await page.locator('.help-menu-chapter[data-chapter="about"]').click();
        await helpPlace(page, "about");
        await page.locator(".help-copy-log").click();
        await messageShown(page, "Журнал скопирован (");
        const lines = Number(/\((\d+) строк/.exec(await page.locator(".message-line .message-text").textContent())?.[1]);
        const copied = await fresh.control("clipboard");
        if (typeof copied !== "string" || copied === "") throw new Error(`the clipboard holds ${JSON.stringify(copied)}`);
        // The report names how many log lines it holds: the count the page shows.
        equal(Number(/\((\d+)\) —\n/.exec(copied)?.[1]), lines, "the log lines of the report");
        if (!copied.startsWith("Kestrun ")) throw new Error(`the clipboard holds ${JSON.stringify(copied.slice(0, 80))}`);
        if ((await page.locator(".help-open-logs[disabled]").count()) !== 0) throw new Error("the logs folder is disabled on the host");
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
  [
    "the help is 1020 px wide at most, 94 % of the window's width and 82 % of its height at most",
    async (page) => {
      await page.goto(host.url);
      await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
      for (const [width, height, want] of [
        [1920, 1080, [1020, 760]],
        [1280, 800, [1020, 656]],
        [960, 600, [902, 492]],
      ]) {
        await page.setViewportSize({ width, height });
        await page.locator(".header-help").click();
        const box = await page.locator(".help-dialog").boundingBox({ timeout: WAIT_MS });
        equal([Math.floor(box.width), Math.floor(box.height)], want, `the help at ${width}×${height}`);
        await page.keyboard.press("Escape");
        await page.locator(".help-dialog").waitFor({ state: "detached", timeout: WAIT_MS });
      }
    },
  ],
  [
    "at 960×600 and 1280×800 in both languages: ten rows, the sorted Channels arrow, the last row clear of the bar, the spot row still, Play and Spot in reach even with the wave dragged taller",
    async (page) => {
      for (const language of ["ru", "en"]) {
        const fresh = await startHost({ mock: true, env: { LANGUAGE: language } });
        try {
          const dir = join(dirname(dirname(fresh.sounds[0])), "shapes");
          const count = makeShapes(dir, 14);
          await page.setViewportSize({ width: 960, height: 600 });
          await withLibraries(page, fresh, [dir], count);
          const title = await page.evaluate(() => {
            const e = document.querySelector(".side-external .side-title");
            return { text: e.textContent, cut: e.scrollWidth > e.clientWidth, tall: e.getBoundingClientRect().height > 1.5 * (parseFloat(getComputedStyle(e).lineHeight) || 14) };
          });
          if (title.cut || title.tall) throw new Error(`${language}: the sidebar's “${title.text}” does not fit: ${JSON.stringify(title)}`);
          await page.locator('.th[data-col="channels"]').click();
          await page.locator('.th[data-col="channels"] .th-sort').waitFor({ timeout: WAIT_MS });
          for (const [width, height] of [
            [960, 600],
            [1280, 800],
          ]) {
            const where = `${language} ${width}×${height}`;
            await page.setViewportSize({ width, height });
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            const table = await page.evaluate(tableLayout);
            if (table.whole < 10) throw new Error(`${where}: ${table.whole} whole rows show`);
            if (table.markCut) throw new Error(`${where}: the Channels header's sort mark is cut off`);
            if (table.lastClear < 0) throw new Error(`${where}: the last row is ${-table.lastClear} px under the bar`);
            let first = null;
            let title = null;
            for (const [name, channels] of [
              ["long-stereo", 2],
              ["mono-03", 0],
              ["six-channel", 6],
            ]) {
              await page.locator(".table-rows .tr", { hasText: name }).click();
              await page.waitForFunction(
                ([want, before]) =>
                  document.querySelectorAll(".tr-channel").length === want &&
                  document.querySelector(".spot-readouts")?.getAttribute("title") !== before,
                [channels, title],
                { timeout: WAIT_MS },
              );
              title = await page.locator(".spot-readouts").getAttribute("title");
              const places = await page.evaluate(spotPlaces);
              if (first === null) first = places;
              else equal(places, first, `${where}: the spot row's places with ${name}`);
              // In English at 960×600 neither was on screen: the list and the wave took the height.
              await expectControlsInReach(page, `${where} with ${name}`);
            }
            // Dragging the wave taller once pushed the controls out; the wave gives way instead.
            const splitter = await page.locator(".wave-splitter").boundingBox({ timeout: WAIT_MS });
            await page.mouse.move(splitter.x + 40, splitter.y + splitter.height / 2);
            await page.mouse.down();
            await page.mouse.move(splitter.x + 40, splitter.y - 500, { steps: 5 });
            await page.mouse.up();
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            await expectControlsInReach(page, `${where} with the wave dragged taller`);
            await page.locator(".table-body").evaluate((e) => e.scrollTo(0, 0));
            const tall = await page.evaluate(tableLayout);
            if (tall.whole < 10) throw new Error(`${where}: ${tall.whole} whole rows show with the wave dragged taller`);
            await page.locator(".wave-splitter").dblclick();
          }
          const joy = await page.context().newPage();
          await joy.setViewportSize({ width: 184, height: 284 });
          await joy.goto(`${fresh.url}&window=joystick`);
          await joy.locator(".after-spot-button").first().waitFor({ timeout: WAIT_MS });
          const buttons = await joy.evaluate(() =>
            [...document.querySelectorAll(".after-spot-button")].map((b) => {
              const r = b.getBoundingClientRect();
              const line = parseFloat(getComputedStyle(b).lineHeight) || 16;
              return { text: b.textContent, cut: b.scrollWidth > b.clientWidth, lines: Math.round((b.clientHeight - 4) / line), inside: r.right <= innerWidth && r.bottom <= innerHeight };
            }),
          );
          for (const b of buttons)
            if (b.cut || b.lines > 1 || !b.inside) throw new Error(`${language}: the joystick's “${b.text}” does not fit: ${JSON.stringify(b)}`);
          await joy.close();
        } finally {
          await fresh.stop();
        }
      }
    },
  ],
];

// KS_E2E_SHARD="k/n" runs every n-th case from the k-th, so the checks can run as several tests
// side by side, each within its own time limit; unset, all of them run.
const [shard, shards] = (process.env.KS_E2E_SHARD ?? "1/1").split("/").map(Number);
if (!(shards >= 1 && shard >= 1 && shard <= shards)) throw new Error(`bad KS_E2E_SHARD ${process.env.KS_E2E_SHARD}`);
const mine = cases.filter((_, i) => i % shards === shard - 1);

const browser = await chromium.launch({ executablePath: BROWSER, headless: true, args: ["--no-sandbox"] });
let passed = 0;
let stopped = false;
try {
  for (const [name, run] of mine) {
    const context = await browser.newContext();
    await context.addInitScript(socketHelper);
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    try {
      await run(page);
      if (problems.length) throw new Error(`page errors: ${problems.join("; ")}`);
      console.log(`ok   ${name}`);
      ++passed;
    } catch (e) {
      console.log(`FAIL ${name}\n     ${String(e.message ?? e).split("\n").join("\n     ")}`);
    } finally {
      await context.close();
    }
  }
} finally {
  await browser.close();
  stopped = await host.stop({ within: 1000 }).then(
    () => true,
    (e) => (console.log(`FAIL ${e.message}`), false),
  );
}
console.log(`${passed} of ${mine.length} test host checks passed (shard ${shard} of ${shards})`);
process.exit(passed === mine.length && stopped ? 0 : 1);
