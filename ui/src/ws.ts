// The test host's transport: JSON messages over one WebSocket.
//   page -> host  {"kind":"invoke","id":7,"command":"list_libraries","args":{...}}
//                 {"kind":"listen","event":"index://done"}
//   host -> page  {"kind":"result","id":7,"ok":true,"value":...}
//                 {"kind":"result","id":7,"ok":false,"error":"<error text>"}
//                 {"kind":"event","event":"index://done","payload":...}
//                 {"kind":"channel","id":7,"data":...}   (a message for the call's channel argument)
// A channel argument is sent as {"__channel": "<call id>"}, as the webview bridge does.
import { Channel } from "@kestrun/bridge";
import type { Handler, Transport } from "./api";

// What a caller sees when no backend can answer: the program's own "did not work" message.
export const INTERNAL = '{"code":"app.internal","params":{}}';

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  channel: Channel | null;
}

export class WebSocketTransport implements Transport {
  private socket: WebSocket;
  private open: Promise<void>;
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private listeners = new Map<string, Set<Handler>>();

  constructor(url: string) {
    this.socket = new WebSocket(url);
    this.open = new Promise((resolve, reject) => {
      this.socket.addEventListener("open", () => resolve());
      this.socket.addEventListener("error", () => reject(INTERNAL));
    });
    // A host that never answers fails the calls that wait for it, not the page.
    this.open.catch(() => {});
    this.socket.addEventListener("message", (e) => this.receive(String(e.data)));
    this.socket.addEventListener("close", () => {
      for (const p of this.pending.values()) p.reject(INTERNAL);
      this.pending.clear();
    });
  }

  private receive(text: string): void {
    let m: { kind?: string; id?: number; ok?: boolean; value?: unknown; error?: unknown; event?: string; payload?: unknown; data?: unknown };
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (m.kind === "result" && typeof m.id === "number") {
      const p = this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if (m.ok) p.resolve(m.value ?? null);
      else p.reject(m.error);
    } else if (m.kind === "channel" && typeof m.id === "number") {
      this.pending.get(m.id)?.channel?.onmessage(m.data);
    } else if (m.kind === "event" && typeof m.event === "string") {
      for (const h of [...(this.listeners.get(m.event) ?? [])]) {
        try {
          h(m.payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  private async send(message: unknown): Promise<void> {
    await this.open;
    this.socket.send(JSON.stringify(message));
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    const channel = Object.values(args).find((v): v is Channel => v instanceof Channel) ?? null;
    if (channel) channel.id = String(id);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, channel });
      this.send({ kind: "invoke", id, command: name, args }).catch((e) => {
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
      void this.send({ kind: "listen", event: name }).catch(() => {});
    }
    set.add(handler);
    return () => set.delete(handler);
  }
}
