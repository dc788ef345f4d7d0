// The channel between page and host: the socket's messages, events by window, the host's injected
// drops, dialog answers and shortcuts, and where it listens.
import { existsSync, readFileSync } from "node:fs";
import { startHost } from "../host.mjs";
import { equal, inPage } from "./common.mjs";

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

export const cases = (host) => [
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
];
