// Starts one kestrun-testhost for a test file: a fresh data folder (KS_DATA_DIR) and
// application folder, a few WAV files made with sox, the host's address and token read from its
// first line of output ("http://127.0.0.1:<port>/ <token>"). `url` is the page's address with
// the token, which the page hands on to its socket; the control calls carry it too. Closing its
// standard input stops it.
//
//   const host = await startHost();
//   await page.goto(host.url);  // or `${host.url}&window=joystick`
//   await host.control("dialog", { outcome: "cancelled" });
//   await host.stop({ within: 1000 });
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const HOST_BINARY = process.env.KS_TESTHOST ?? "../build/dev/app/testhost/kestrun-testhost";
const START_MS = 15_000;

// Short tones in the shapes a library holds: 48 kHz/24-bit stereo, 44.1 kHz/16-bit mono.
function makeSounds(dir) {
  mkdirSync(dir, { recursive: true });
  const made = [];
  for (const [name, args] of [
    ["tone-440.wav", ["-r", "48000", "-b", "24", "-c", "2"]],
    ["noise-short.wav", ["-r", "44100", "-b", "16", "-c", "1"]],
  ]) {
    const file = join(dir, name);
    const synth = name.startsWith("tone") ? ["sine", "440"] : ["whitenoise"];
    const r = spawnSync("sox", ["-n", ...args, file, "synth", "0.25", ...synth], { stdio: "inherit" });
    if (r.status !== 0) throw new Error(`sox could not make ${name}`);
    made.push(file);
  }
  return made;
}

// prepare(dataDir) may write into the data folder before the host opens it; `env` adds variables
// to the host's environment (KS_MOCK_SPEECH is never inherited).
export async function startHost({ mock = false, prepare = null, env: extra = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "kestrun-e2e-"));
  const dataDir = join(root, "data");
  mkdirSync(dataDir);
  if (prepare) prepare(dataDir);
  const sounds = makeSounds(join(root, "sounds"));
  // Russian first: a fresh settings file takes its language from here, and the checks read the
  // page's Russian texts.
  const env = {
    ...process.env,
    KS_DATA_DIR: dataDir,
    XDG_DATA_HOME: join(root, "share"),
    HOME: root,
    LANGUAGE: "ru",
    KS_TESTHOST_EXIT_TRACE: "1",
  };
  if (mock) env.KS_MOCK = "1";
  else delete env.KS_MOCK;
  delete env.KS_MOCK_SPEECH;
  Object.assign(env, extra);
  const child = spawn(HOST_BINARY, [], { env, stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  // The host's report of its last steps ("ending threads_ms=… log_ms=…") and when it came.
  let ending = null;
  let out = "";
  child.stdout.on("data", (chunk) => {
    out += chunk;
    const line = ending ? null : /^ending (.*)$/m.exec(out);
    if (line) ending = { at: performance.now(), text: line[1] };
  });
  const [base, token] = await new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error("the test host printed no address")), START_MS);
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const line = seen.split("\n").find((l) => l.startsWith("http://"));
      if (line) {
        clearTimeout(timer);
        resolve(line.trim().split(" "));
      }
    });
    exited.then(({ code }) => reject(new Error(`the test host ended with ${code} before listening`)));
  });
  const url = `${base}?token=${token}`;

  async function control(what, body = {}) {
    const response = await fetch(`${base}__test/${what}?token=${token}`, { method: "POST", body: JSON.stringify(body) });
    if (!response.ok) throw new Error(`control ${what}: ${response.status} ${await response.text()}`);
    return response.json();
  }

  // Resolves with how long the host took to end after its input closed, in ms. Throws when the
  // host's own last steps (up to its "ending" report, or the whole end without one) took longer
  // than `within`, or when the process is not gone within 5 s: what the kernel and this runner
  // take to reap a sanitised process on a loaded machine is not the host's to keep short.
  async function stop({ within = Infinity } = {}) {
    const started = performance.now();
    child.stdin.end();
    const ended = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 5_000))]);
    const took = performance.now() - started;
    if (ended === null) child.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
    if (ended === null) throw new Error("the test host did not end when its input closed");
    const own = ending ? ending.at - started : took;
    if (own > within) {
      const steps = ending
        ? `its own steps were done after ${Math.round(own)} ms (${ending.text}), the process gone ${Math.round(took - own)} ms later`
        : "it never reported its last steps";
      throw new Error(`the host took ${Math.round(took)} ms to end after its input closed: ${steps}`);
    }
    return took;
  }

  return { url, token, pid: child.pid, dataDir, sounds, control, stop, exited };
}
