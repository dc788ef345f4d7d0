// The page's side of the native window: commands, streaming channels, events, the window's
// label, dropped files and cover image URLs. One plain ES module, loaded as it is by the test
// page and imported by the front end.
//
//   import { invoke, listen, Channel } from "./bridge.js";
//   const libs = await invoke("list_libraries");
//   const stop = listen("index://progress", (p) => show(p));

const IPC = "app://ipc/";
let nextCall = 1;
const channels = new Map(); // call id -> Channel, only while the call is pending
const listeners = new Map(); // event name -> Set of handlers
let dropHandlers = new Set();

// The label of this page's window, told by the shell before any script runs.
export const windowLabel = globalThis.__KESTRUN_WINDOW__ ?? "main";

// The shell's limit on a command body, in UTF-8 bytes. A larger body is refused here with the
// shell's own answer: sent, it would hold the window's loop while WebKit copies it.
const BODY_LIMIT = globalThis.__KESTRUN_BODY_LIMIT__ ?? Infinity;
const TOO_LARGE = JSON.stringify({ code: "app.internal", params: {} });

// The request body for `args`: the JSON text, or its UTF-8 bytes once they had to be counted.
function bodyOf(args) {
  const text = JSON.stringify(args);
  if (text.length * 3 <= BODY_LIMIT) return text; // UTF-8 takes at most 3 bytes per UTF-16 unit
  if (text.length > BODY_LIMIT) return null;
  const bytes = new TextEncoder().encode(text);
  return bytes.length > BODY_LIMIT ? null : bytes;
}

// A streaming channel for one command argument: messages arrive in order, all before the
// command's answer; one that comes after the answer is dropped.
export class Channel {
  constructor(onmessage = () => {}) {
    this.onmessage = onmessage;
    this.id = "";
  }
  toJSON() {
    return { __channel: this.id };
  }
}

function channelOf(args) {
  if (args === null || typeof args !== "object") return null;
  for (const value of Object.values(args)) if (value instanceof Channel) return value;
  return null;
}

// Runs a command. Resolves with its JSON value (null for nothing), or an ArrayBuffer for a binary
// answer; rejects with the error text as it came (also for an unknown command).
export async function invoke(command, args = {}) {
  const body = bodyOf(args);
  if (body === null) {
    console.warn(`kestrun: the arguments of ${command} are larger than ${BODY_LIMIT} bytes; not sent`);
    throw TOO_LARGE;
  }
  const id = String(nextCall++);
  const channel = channelOf(args);
  if (channel) {
    channel.id = id;
    channels.set(id, channel);
  }
  try {
    const response = await fetch(IPC + command, {
      method: "POST",
      body,
      headers: { "Content-Type": "application/json", "X-Kestrun-Window": windowLabel, "X-Kestrun-Call": id },
    });
    if (!response.ok) throw await response.text();
    if ((response.headers.get("Content-Type") ?? "").startsWith("application/octet-stream"))
      return await response.arrayBuffer();
    const text = await response.text();
    return text === "" ? null : JSON.parse(text);
  } finally {
    channels.delete(id);
  }
}

// Calls handler(payload) for every event of that name; returns the function that stops it.
export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  return () => unlisten(name, handler);
}

export function unlisten(name, handler) {
  listeners.get(name)?.delete(handler);
}

// Calls handler(paths) when files are dropped on the window; returns the function that stops it.
export function onDrop(handler) {
  dropHandlers.add(handler);
  return () => dropHandlers.delete(handler);
}

// The URL of a file in an admitted folder (a cover image), from its absolute path.
export function assetUrl(path) {
  return "app://asset/" + encodeURIComponent(path);
}

function bytesOf(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  return bytes.buffer;
}

function safely(fn, value) {
  try {
    fn(value);
  } catch (e) {
    console.error(e);
  }
}

// What the shell calls with each batch from its queue, as an argument, never as script text: the
// JSON text of [[kind, name, data], ...] where name is the event name or call id and data is JSON
// text (base64 for channel bytes).
function deliver(batchText) {
  const batch = JSON.parse(batchText);
  const kinds = batch.map((m) => m[0]), names = batch.map((m) => m[1]), data = batch.map((m) => m[2]);
  for (let i = 0; i < kinds.length; ++i) {
    switch (kinds[i]) {
      case "e": {
        const handlers = listeners.get(names[i]);
        if (!handlers || handlers.size === 0) break;
        const payload = JSON.parse(data[i]);
        for (const h of [...handlers]) safely(h, payload);
        break;
      }
      case "c": {
        const channel = channels.get(names[i]);
        if (channel) safely(channel.onmessage, JSON.parse(data[i]));
        break;
      }
      case "b": {
        const channel = channels.get(names[i]);
        if (channel) safely(channel.onmessage, bytesOf(data[i]));
        break;
      }
      case "d": {
        const paths = JSON.parse(data[i]);
        for (const h of [...dropHandlers]) safely(h, paths);
        break;
      }
    }
  }
  return true;
}

Object.defineProperty(globalThis, "__kestrun_deliver", { value: deliver, writable: false, configurable: false });
