// Which transport the facade takes, and the test host's WebSocket messages.
import { afterEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { WebSocketTransport } from "./ws";

class FakeSocket {
  static last: FakeSocket;
  sent: unknown[] = [];
  binaryType = "blob";
  private handlers = new Map<string, Array<(e: unknown) => void>>();
  constructor(public url: string) {
    FakeSocket.last = this;
  }
  addEventListener(kind: string, h: (e: unknown) => void) {
    this.handlers.set(kind, [...(this.handlers.get(kind) ?? []), h]);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  fire(kind: string, e: unknown = {}) {
    for (const h of this.handlers.get(kind) ?? []) h(e);
  }
  reply(message: unknown) {
    this.fire("message", { data: JSON.stringify(message) });
  }
  binary(id: number, kind: number, bytes: number[]) {
    const data = new ArrayBuffer(5 + bytes.length);
    const view = new DataView(data);
    view.setUint32(0, id, true);
    view.setUint8(4, kind);
    bytes.forEach((b, i) => view.setUint8(5 + i, b));
    this.fire("message", { data });
  }
}

// The shell's bridge installs a global once per page, so tests that load the facade again use
// the stand-in; one test swaps in a bridge of its own.
type Bridge = typeof import("./bridge-absent");
const bridge = vi.hoisted(() => ({ inside: null as null | Partial<Bridge> }));
vi.mock("@kestrun/bridge", async () => {
  const absent: Bridge = await import("./bridge-absent");
  const now = () => ({ ...absent, ...bridge.inside });
  return {
    Channel: absent.Channel,
    get windowLabel() {
      return now().windowLabel;
    },
    invoke: (...a: Parameters<Bridge["invoke"]>) => now().invoke(...a),
    listen: (...a: Parameters<Bridge["listen"]>) => now().listen(...a),
  };
});

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
  bridge.inside = null;
  delete (globalThis as Record<string, unknown>).__KESTRUN_WINDOW__;
  window.history.replaceState(null, "", "/");
});

describe("test host transport", () => {
  it("answers calls by id, passes errors, binary answers and channel bytes, and hands out events", async () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    const ws = new WebSocketTransport("ws://127.0.0.1:9/ipc", "joystick");
    const socket = FakeSocket.last;
    expect(socket.url).toBe("ws://127.0.0.1:9/ipc?window=joystick");
    const seen: unknown[] = [];
    ws.listen("daw://state", (p) => seen.push(p));
    const dropped: string[][] = [];
    ws.onDrop((paths) => dropped.push(paths));
    const { Channel } = await import("@kestrun/bridge");
    const partial: number[][] = [];
    const first = ws.invoke("get_sketch", {
      fileId: 3,
      onPartial: new Channel((m: ArrayBuffer) => partial.push([...new Uint8Array(m)])),
    });
    const second = ws.invoke("list_libraries", {});
    const third = ws.invoke("get_waveform", {});
    socket.fire("open");
    await flush();
    expect(socket.sent).toEqual([
      { id: 1, window: "joystick", cmd: "get_sketch", args: { fileId: 3, onPartial: { __channel: "1" } } },
      { id: 2, window: "joystick", cmd: "list_libraries", args: {} },
      { id: 3, window: "joystick", cmd: "get_waveform", args: {} },
    ]);
    socket.binary(1, 1, [9, 8]);
    socket.reply({ id: 2, err: "нет" });
    socket.reply({ id: 1, ok: { done: true } });
    socket.binary(1, 1, [7]); // after the answer: dropped
    socket.binary(3, 0, [1, 2, 3]);
    socket.reply({ event: "daw://state", payload: { link: "connected" } });
    socket.reply({ drop: ["/a.wav", 5] });
    socket.fire("message", { data: "not json" });
    socket.fire("message", { data: new ArrayBuffer(2) });
    await expect(first).resolves.toEqual({ done: true });
    await expect(second).rejects.toBe("нет");
    expect([...new Uint8Array((await third) as ArrayBuffer)]).toEqual([1, 2, 3]);
    expect(partial).toEqual([[9, 8]]);
    expect(seen).toEqual([{ link: "connected" }]);
    expect(dropped).toEqual([["/a.wav"]]);
  });

  // The host serves covers only to the holder of its token, as it does the socket.
  it("names covers with the socket's token", () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    const ws = new WebSocketTransport("ws://127.0.0.1:9/ipc?token=ab%2Fc");
    expect(ws.assetUrl("/data/cache/covers/a b.png")).toBe(
      "http://127.0.0.1:9/asset/%2Fdata%2Fcache%2Fcovers%2Fa%20b.png?token=ab%2Fc",
    );
    expect(new WebSocketTransport("ws://127.0.0.1:9/ipc").assetUrl("/a.png")).toBe("http://127.0.0.1:9/asset/%2Fa.png");
  });

  it("fails calls with the internal message when the host cannot be reached", async () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    const ws = new WebSocketTransport("ws://127.0.0.1:9/ws");
    ws.listen("daw://state", () => {});
    const call = ws.invoke("search", {});
    FakeSocket.last.fire("error");
    await expect(call).rejects.toBe('{"code":"app.internal","params":{}}');
  });

  it("fails the calls still waiting when the host goes away", async () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    const ws = new WebSocketTransport("ws://127.0.0.1:9/ws");
    const call = ws.invoke("search", {});
    FakeSocket.last.fire("open");
    await flush();
    FakeSocket.last.fire("close");
    await expect(call).rejects.toBe('{"code":"app.internal","params":{}}');
  });

  it("fails a call made after the host went away instead of leaving it waiting", async () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    const ws = new WebSocketTransport("ws://127.0.0.1:9/ws");
    FakeSocket.last.fire("open");
    FakeSocket.last.fire("close");
    const call = ws.invoke("list_libraries", {});
    const outcome = await Promise.race([call.then(() => "answered", (e: unknown) => e), flush().then(() => "waiting")]);
    expect(outcome).toBe('{"code":"app.internal","params":{}}');
    expect(FakeSocket.last.sent).toEqual([]);
  });
});

describe("transport choice", () => {
  it("inside the webview goes through the bridge and takes its window label", async () => {
    (globalThis as Record<string, unknown>).__KESTRUN_WINDOW__ = "joystick";
    const invoke = vi.fn(async () => ({ ipcVersion: 21 }));
    bridge.inside = { windowLabel: "joystick", invoke };
    const api = await import("./api");
    expect(api.windowLabel).toBe("joystick");
    expect(api.outsideWebview).toBe(false);
    await expect(api.api.getBackendInfo()).resolves.toEqual({ ipcVersion: 21 });
    await api.api.rescanLibrary(4);
    expect(invoke.mock.calls).toEqual([
      ["get_backend_info", {}],
      ["rescan_library", { id: 4 }],
    ]);
  });

  it("outside it with ?ws talks to the test host, with ?window for the label", async () => {
    vi.stubGlobal("WebSocket", FakeSocket);
    window.history.replaceState(null, "", "/?ws=&window=joystick");
    const api = await import("./api");
    expect(api.windowLabel).toBe("joystick");
    void api.api.stop();
    await flush();
    expect(FakeSocket.last.url).toBe(`ws://${location.host}/ws?window=joystick`);
  });

  it("outside it with nothing named runs on the simulated backend", async () => {
    window.history.replaceState(null, "", "/?simIpc=20");
    const api = await import("./api");
    expect(api.windowLabel).toBe("main");
    const info = await api.api.getBackendInfo();
    expect(info).toMatchObject({ ipcVersion: 20, mock: true });
    const found = await api.api.search({
      filter: { ...(await import("../model/filters")).emptyFilter("door close") },
      sort: "name",
      dir: "asc",
      limit: 5,
      offset: 0,
    });
    expect(found.rows).toHaveLength(5);
    expect(found.total).toBeGreaterThan(5);
  });
});

describe("simulated backend", () => {
  it("plays a scan's events after a rescan and refuses an unknown library", async () => {
    vi.useFakeTimers();
    const { simulatedBackend } = await import("../sim/backend");
    const sim = simulatedBackend();
    const seen: string[] = [];
    sim.listen("index://progress", (p) => seen.push((p as { phase: string }).phase));
    sim.listen("index://done", (p) => seen.push(`done ${(p as { name: string }).name}`));
    await sim.invoke("rescan_library", { id: 2 });
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual(["walk", "headers", "done", "done Nature Ambiences"]);
    await expect(sim.invoke("rescan_library", { id: 99 })).rejects.toBe('{"code":"app.noLibrary","params":{}}');
    vi.useRealTimers();
  });
});

describe("errorText", () => {
  it.each([
    [new Error('{"code":"daw.noSession","params":{}}'), "No session is open in Pro Tools"],
    ['{"code":"daw.noSession","params":{}}', "No session is open in Pro Tools"],
    ["missing key fileId", "missing key fileId"],
    [{ reason: 1 }, '{"reason":1}'],
    [undefined, "undefined"],
    [10n, "10"],
  ])("%s", async (error, text) => {
    const { errorText } = await import("./api");
    const i18n = await import("../i18n");
    i18n.setLanguage("en");
    expect(errorText(error)).toBe(text);
    setLanguage("ru");
    i18n.setLanguage("ru");
  });
});
