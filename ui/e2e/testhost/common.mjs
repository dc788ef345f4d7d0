// What the test host's checks share: the page's own socket to the host, waits for rows and
// notices, sound files, and a fresh host brought to a page with libraries or a spot row.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { startHost } from "../host.mjs";
import { WAIT_MS } from "../browser.mjs";

export { WAIT_MS };

// In the page: a raw socket to the host speaking its messages, so each case sees the frames
// exactly as they arrive, with the token the page's address carries. Installed before the page's
// own scripts (the page's policy allows no script text of ours).
export function socketHelper() {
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
export async function inPage(page, script, arg) {
  const wrapped = new Function(
    "input",
    `return (async () => { const open = globalThis.__hostSocket; const main = await open("main");
      return (${script.toString()})({ ...main, open }, input); })();`,
  );
  return page.evaluate(wrapped, arg);
}

export async function expectText(page, selector, want) {
  const locator = page.locator(selector, { hasText: want });
  await locator.first().waitFor({ timeout: WAIT_MS });
}

export const equal = (a, b, what) => {
  if (JSON.stringify(a) !== JSON.stringify(b)) throw new Error(`${what}: ${JSON.stringify(a)} != ${JSON.stringify(b)}`);
};

// A silent WAV file of `ms` milliseconds (44.1 kHz, 16-bit mono).
export function silentWav(ms) {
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

// The texts of the error notices the page has shown since it loaded, from its message log.
export async function errorNotices(page) {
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

export const rowNames = (page) => page.locator(".table-rows .tr .name-text").allTextContents();

// Waits until the visible rows' names satisfy want(names).
export async function waitRows(page, want, what) {
  const until = Date.now() + WAIT_MS;
  let names = [];
  while (Date.now() < until) {
    names = await rowNames(page);
    if (want(names)) return names;
    await page.waitForTimeout(100);
  }
  throw new Error(`${what}: the rows are ${JSON.stringify(names.slice(0, 30))}`);
}

// Folders of short silent files: `layout` maps a folder below `root` to the names it holds.
export function makeFolders(root, layout) {
  for (const [folder, names] of Object.entries(layout)) {
    const dir = join(root, folder);
    mkdirSync(dir, { recursive: true });
    for (const name of names) writeFileSync(join(dir, `${name}.wav`), silentWav(100));
  }
}

// A page on a fresh host with the libraries of `folders` added through the welcome block's
// button and a scripted folder answer, once all `rows` sounds are listed.
export async function withLibraries(page, fresh, folders, rows) {
  await page.goto(fresh.url);
  await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
  await fresh.control("dialog", { outcome: "chosen", paths: folders });
  await page.locator(".welcome button.primary").click();
  await waitRows(page, (n) => n.length === rows, "rows after the scans");
}

// Waits until the message line shows `text`.
export const messageShown = (page, text) => expectText(page, ".message-line .message-text", text);

// A page on a fresh mock-mode host with its two sounds as a library and the tone chosen, its
// spot row shown. `prepare` may write into the data folder first.
export async function spotReady(page, prepare = null) {
  const fresh = await startHost({ mock: true, prepare });
  await withLibraries(page, fresh, [dirname(fresh.sounds[0])], 2);
  await page.locator(".table-rows .tr", { hasText: "tone-440" }).click();
  await page.locator(".spot-row").waitFor({ timeout: WAIT_MS });
  return fresh;
}

// The names of the events that reach a page through its own socket, in order.
export function pageEvents(page) {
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
