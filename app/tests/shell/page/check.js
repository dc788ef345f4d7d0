// Drives the shell's checks from inside the page and reports what it saw by command; the test
// binary asserts on the report.
import { invoke, listen, onDrop, Channel, windowLabel, assetUrl } from "/bridge.js";

const steps = document.getElementById("steps");
document.getElementById("label").textContent = windowLabel;

function note(text, ok = true) {
  const li = document.createElement("li");
  li.textContent = text;
  li.className = ok ? "ok" : "bad";
  steps.append(li);
}

async function outcome(promise) {
  try {
    const value = await promise;
    return { ok: true, value };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}

function digest(buffer) {
  // FNV-1a over every byte: the test compares it with its own.
  const bytes = new Uint8Array(buffer);
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}

const seen = [];
for (const name of ["test://all", "test://main"]) listen(name, (p) => seen.push([name, p]));
const numbered = [];
listen("test://n", (p) => numbered.push(p));
const unheard = [];
const stop = listen("test://unlistened", (p) => unheard.push(p));
stop();

async function fetchStatus(url, init) {
  try {
    const r = await fetch(url, init);
    return { status: r.status, text: r.ok ? await r.text() : "" };
  } catch (e) {
    return { status: 0, text: String(e) };
  }
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// The page's clock is coarse (1 ms steps), so each sample times a block of 20 operations.
async function bench(samples, block = 20) {
  const command = [], asset = [];
  for (let i = 0; i < samples; ++i) {
    let t = performance.now();
    for (let j = 0; j < block; ++j) await invoke("ping", { i });
    command.push((performance.now() - t) / block);
    t = performance.now();
    for (let j = 0; j < block; ++j) await (await fetch("/bench.txt", { cache: "no-store" })).text();
    asset.push((performance.now() - t) / block);
  }
  return { command, asset, commandMedian: median(command), assetMedian: median(asset) };
}

async function main() {
  if (windowLabel !== "bench" && windowLabel !== "drop") await invoke("ready");
  note("ready");
  const report = { window: windowLabel };
  if (windowLabel === "drop") {
    onDrop((paths) => invoke("report", { window: windowLabel, dropped: paths }));
    // The view a page keeps in its address, as the real page does; a reload tells what it found.
    const found = location.hash;
    if (found === "") history.replaceState(null, "", "#view=kept");
    await invoke("drop_ready", { hash: found });
    return;
  }
  if (windowLabel === "bench") {
    const timed = await bench(200);
    // Large command bodies while the shell times its own loop: 100 MB through the bridge (not
    // sent), the largest body taken, and 100 MB sent past the bridge (WebKit's cost alone).
    const big = "x".repeat(100 * 1024 * 1024);
    const largest = "x".repeat(window.__KESTRUN_BODY_LIMIT__ - JSON.stringify({ p: "" }).length);
    const watched = async (name, send) => {
      await invoke("loop_watch_start", { name });
      const answer = await outcome(send());
      await invoke("loop_watch_stop");
      return answer.ok;
    };
    const bodies = {
      oversized: await watched("oversized", () => invoke("sized", { p: big })),
      largest: await watched("largest", () => invoke("sized", { p: largest })),
      pastBridge: await watched("pastBridge", async () => {
        const r = await fetch("app://ipc/sized", { method: "POST", body: JSON.stringify({ p: big }) });
        if (!r.ok) throw await r.text();
      }),
    };
    await invoke("report", { window: windowLabel, bench: timed, bodies });
    return;
  }
  if (windowLabel !== "main") {
    await invoke("second_wait");
    report.seen = seen;
    await invoke("report", report);
    return;
  }
  report.sync = await outcome(invoke("echo", { word: "привет", n: 7 }));
  report.async = await outcome(invoke("later", { n: 2 }));
  const frame = await outcome(invoke("frame"));
  report.frame = frame.ok ? { size: frame.value.byteLength, digest: digest(frame.value) } : frame;
  report.error = await outcome(invoke("fail"));
  report.missing = await outcome(invoke("no_such_command"));
  report.lost = await outcome(invoke("lose_answer"));

  await invoke("emit_events");
  report.seen = [...seen];

  const order = [];
  const channel = new Channel((m) => order.push(m instanceof ArrayBuffer ? { bytes: digest(m), size: m.byteLength } : m));
  const streamed = await outcome(invoke("stream", { onPartial: channel }));
  order.push("answer");
  report.stream = { order, streamed };

  await invoke("burst", { count: 1000 });
  report.numbered = numbered.map((p) => p.i);
  report.unheard = unheard.length;

  const scope = await invoke("scope_paths");
  report.scope = {};
  for (const [name, path] of Object.entries(scope.get)) report.scope[name] = await fetchStatus(assetUrl(path));
  report.scope.raw = {};
  for (const [name, url] of Object.entries(scope.raw)) report.scope.raw[name] = await fetchStatus(url);
  report.scope.post = await fetchStatus(assetUrl(scope.get.admitted), { method: "POST", body: "x" });
  report.scope.query = await fetchStatus(assetUrl(scope.get.admitted) + "?v=123");
  // A cover as the views show it: an image element, under the page's content security policy.
  report.scope.image = await new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => resolve(null);
    img.src = assetUrl(scope.image);
  });

  // Command bodies up to the shell's limit reach the handler; one byte more does not: the shell
  // refuses one sent past the bridge, and the bridge does not send one (counted in UTF-8 bytes).
  const limit = await invoke("body_limit");
  const padding = limit - JSON.stringify({ p: "" }).length;
  const over = JSON.stringify({ p: "x".repeat(padding + 1) });
  const raw = await fetch("app://ipc/sized", {
    method: "POST",
    body: over,
    headers: { "Content-Type": "application/json", "X-Kestrun-Window": windowLabel, "X-Kestrun-Call": "raw" },
  });
  report.body = {
    atLimit: await outcome(invoke("sized", { p: "x".repeat(padding) })),
    overLimit: { ok: raw.ok, error: await raw.text() },
    bridgeOverLimit: await outcome(invoke("sized", { p: "x".repeat(padding + 1) })),
    bridgeOverInBytes: await outcome(invoke("sized", { p: "я".repeat(Math.floor(padding / 2) + 1) })),
    bridgeLimits: window.__KESTRUN_BODY_LIMIT__,
  };

  report.bench = await bench(25);

  // Navigation away and a new window must both be refused; the page stays. Each attempt waits
  // until the shell has refused it.
  report.popup = window.open("https://example.com/popup") === null;
  // WebKit itself refuses a file: page from this origin before asking the shell, so that one
  // only has to leave the page where it is.
  for (const [uri, asked] of [["https://example.com/", true], ["file:///etc/hostname", false]]) {
    const a = document.createElement("a");
    a.href = uri;
    document.body.append(a);
    a.click();
    await invoke(asked ? "await_refusal" : "ping", { uri });
  }
  report.href = location.href;
  note("report");
  await invoke("report", report);
}

main().catch((e) => {
  note(String(e), false);
  invoke("report", { window: windowLabel, failed: String(e) });
});
