// The test host's transport: one WebSocket ("<url>?window=<label>").
//   page -> host  {"id":7,"window":"main","cmd":"list_libraries","args":{...}}
//   host -> page  {"id":7,"ok":<value>}           the answer
//                 {"id":7,"err":"<error text>"}    a failure (also "command not found")
//                 {"event":"index://done","payload":...}
//                 {"drop":["/path", ...]}          files dropped on the window
//                 binary: the call id (4 bytes, little-endian), a kind byte (0 the answer's bytes,
//                 1 a channel message), then the bytes
// The host sends every event meant for this window; a channel's messages come before its answer.
// A channel argument is sent as {"__channel": "<call id>"}, as the webview bridge does.
import { Channel } from "@kestrun/bridge";
import type { Handler, Transport } from "../types";

// What a caller sees when no backend can answer: the program's own "did not work" message.
export const INTERNAL = '{"code":"app.internal","params":{}}';

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  channel: Channel | null;
}

type DropHandler = (paths: string[]) => void;

function withWindow(url: string, window: string): string {
  return url + (url.includes("?") ? "&" : "?") + "window=" + encodeURIComponent(window);
}

export class WebSocketTransport implements Transport {
  private socket: WebSocket;
  private open: Promise<void>;
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private listeners = new Map<string, Set<Handler>>();
  private drops = new Set<DropHandler>();
  // A closed socket drops what is sent on it without a word: calls after that fail at once.
  private closed = false;

  constructor(
    private url: string,
    private window: string = "main",
  ) {
    this.socket = new WebSocket(withWindow(url, window));
    this.socket.binaryType = "arraybuffer";
    this.open = new Promise((resolve, reject) => {
      this.socket.addEventListener("open", () => resolve());
      this.socket.addEventListener("error", () => reject(INTERNAL));
    });
    // A host that never answers fails the calls that wait for it, not the page.
    this.open.catch(() => {});
    this.socket.addEventListener("message", (e: MessageEvent) => {
      if (e.data instanceof ArrayBuffer) this.receiveBinary(e.data);
      else this.receive(String(e.data));
    });
    this.socket.addEventListener("close", () => {
      this.closed = true;
      for (const p of this.pending.values()) p.reject(INTERNAL);
      this.pending.clear();
    });
  }

  private settle(id: number, fn: (p: Pending) => void): void {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    fn(p);
  }

  private receiveBinary(data: ArrayBuffer): void {
    if (data.byteLength < 5) return;
    const view = new DataView(data);
    const id = view.getUint32(0, true);
    const bytes = data.slice(5);
    if (view.getUint8(4) === 0) this.settle(id, (p) => p.resolve(bytes));
    else safely(() => this.pending.get(id)?.channel?.onmessage(bytes));
  }

  private receive(text: string): void {
    let m: { id?: number; ok?: unknown; err?: unknown; event?: string; payload?: unknown; drop?: unknown };
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (m === null || typeof m !== "object") return;
    if (typeof m.id === "number") {
      if ("err" in m) this.settle(m.id, (p) => p.reject(m.err));
      else if ("ok" in m) this.settle(m.id, (p) => p.resolve(m.ok ?? null));
    } else if (typeof m.event === "string") {
      for (const h of [...(this.listeners.get(m.event) ?? [])]) safely(() => h(m.payload));
    } else if (Array.isArray(m.drop)) {
      const paths = m.drop.filter((p): p is string => typeof p === "string");
      for (const h of [...this.drops]) safely(() => h(paths));
    }
  }

  private async send(message: unknown): Promise<void> {
    await this.open;
    if (this.closed) throw INTERNAL;
    this.socket.send(JSON.stringify(message));
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    const channel = Object.values(args).find((v): v is Channel => v instanceof Channel) ?? null;
    if (channel) channel.id = String(id);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, channel });
      this.send({ id, window: this.window, cmd: name, args }).catch((e) => {
        this.pending.delete(id);
        reject(e);
      });
    });
  }

  listen(name: string, handler: Handler): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(handler);
    return () => set.delete(handler);
  }

  // Calls handler(paths) when files are dropped on the window; returns the function that stops it.
  onDrop(handler: DropHandler): () => void {
    this.drops.add(handler);
    return () => this.drops.delete(handler);
  }

  // The host serves the admitted pictures over HTTP beside its socket, to the holder of its token.
  assetUrl(path: string): string {
    const base = new URL(this.url);
    base.protocol = base.protocol === "wss:" ? "https:" : "http:";
    const token = base.searchParams.get("token");
    const query = token === null ? "" : `?token=${encodeURIComponent(token)}`;
    return `${base.origin}/asset/${encodeURIComponent(path)}${query}`;
  }
}

function safely(fn: () => void): void {
  try {
    fn();
  } catch (e) {
    console.error(e);
  }
}
