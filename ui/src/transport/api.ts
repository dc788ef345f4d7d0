// The command facade: every native command as one function, the event subscription, the window
// label and the text of a failure. Calls go over one of three transports: the application's
// webview bridge, the test host's WebSocket, or the simulated backend (never in a release build).
import * as bridge from "@kestrun/bridge";
import { renderMessage } from "../i18n";
import { makeCommands } from "./commands";
import type { Handler, Transport } from "../types";
import { INTERNAL, WebSocketTransport } from "./ws";

export { INTERNAL };
export type { Handler, Transport };

// The command contract version this page is built for.
export const CONTRACT_VERSION = 21;

const release = import.meta.env.KS_RELEASE === true;

// The shell names the window before any script runs; outside it that name is absent.
export const inWebview: boolean = typeof globalThis !== "undefined" && "__KESTRUN_WINDOW__" in globalThis;

function queryParam(name: string): string | null {
  if (typeof location === "undefined") return null;
  return new URLSearchParams(location.search).get(name);
}

export const windowLabel: string = inWebview ? bridge.windowLabel : (queryParam("window") ?? "main");

// The test host's WebSocket address when the page was opened by it ("?ws=" with the address,
// or empty for the page's own host).
function testHostUrl(): string | null {
  const value = queryParam("ws");
  if (value === null) return null;
  if (value !== "") return value;
  return `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`;
}

const bridgeTransport: Transport = {
  invoke: (name, args) => bridge.invoke(name, args),
  listen: (name, handler) => bridge.listen(name, handler),
  onDrop: (handler) => bridge.onDrop(handler),
  assetUrl: (path) => bridge.assetUrl(path),
};

let chosen: Promise<Transport> | null = null;
// The chosen transport once it is known, for the answers that cannot wait for it (picture URLs).
let current: Transport | null = null;

// Whether the page's own simulated backend answers (not the application, not the test host):
// what only a real desktop can do is disabled there.
let simulatedInUse = false;
export const onSimulatedBackend = (): boolean => simulatedInUse;

async function simulated(): Promise<Transport> {
  if (release) throw INTERNAL;
  const sim = await import("../sim/backend");
  simulatedInUse = true;
  return sim.simulatedBackend();
}

// In the window the page always talks to the application: KS_MOCK swaps the workstation behind
// it, never the page's backend, so switching it needs no page build.
function choose(): Promise<Transport> {
  if (inWebview) return Promise.resolve(bridgeTransport);
  // The test host, like the simulated backend, serves development and test builds only.
  const ws = release ? null : testHostUrl();
  if (ws !== null) return Promise.resolve(new WebSocketTransport(ws, windowLabel));
  return simulated();
}

function transport(): Promise<Transport> {
  chosen ??= choose().then((t) => (current = t));
  return chosen;
}

// Replaces the transport (tests hand in a fake facade); null goes back to the normal choice.
export function useTransport(next: Transport | null): void {
  simulatedInUse = false;
  chosen = next ? Promise.resolve(next) : null;
  current = next;
}

// Whether the page runs outside the application's webview.
export const outsideWebview: boolean = !inWebview;

export async function invokeCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const t = await transport();
  return (await t.invoke(name, args)) as T;
}

// Calls handler with each payload of the event; the returned function ends the subscription.
export function subscribe(name: string, handler: Handler): () => void {
  let stop: (() => void) | null = null;
  let ended = false;
  transport().then(
    (t) => {
      if (!ended) stop = t.listen(name, handler);
    },
    // No backend at all: the commands report that; a subscription just stays silent.
    () => {},
  );
  return () => {
    ended = true;
    stop?.();
  };
}

// Calls handler with the paths of the files dropped on the window, where the transport has drops
// (the application's window and the test host); the returned function stops it.
export function onDrop(handler: (paths: string[]) => void): () => void {
  let stop: (() => void) | null = null;
  let ended = false;
  transport().then(
    (t) => {
      if (!ended) stop = t.onDrop?.(handler) ?? null;
    },
    () => {},
  );
  return () => {
    ended = true;
    stop?.();
  };
}

// The URL of a local picture for an image element; a data URL stays as it is. Asked once the
// lists have come, so the transport is known by then.
export function assetUrl(path: string): string {
  if (path.startsWith("data:")) return path;
  return current?.assetUrl?.(path) ?? path;
}

export const api = makeCommands(invokeCommand);

// A command failure as a message to keep: its code when it has one, put into words when shown.
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return errorText(error);
}

// The text of a command failure, in the current language.
export function errorText(error: unknown): string {
  if (error instanceof Error) return renderMessage(error.message);
  if (typeof error === "string") return renderMessage(error);
  try {
    const json = JSON.stringify(error);
    if (json !== undefined) return json;
  } catch {
    // a cycle or a BigInt: fall back to the plain form
  }
  return String(error);
}
