// Browser checks against the real native side: kestrun-testhost (KS_TESTHOST) serves the built
// page and its WebSocket; Debian's headless Chromium opens it. Exit 77 (skipped) without a
// browser or a host; every case runs, and the exit code tells whether all passed. The checks live
// in testhost/, a file for each area of the page as its own folders have them, with what they
// share in testhost/common.mjs; this file starts the host they share and runs its shard of them.
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";
import { BROWSER } from "./browser.mjs";
import { HOST_BINARY, startHost } from "./host.mjs";
import { socketHelper } from "./testhost/common.mjs";
import * as transport from "./testhost/transport.mjs";
import * as shell from "./testhost/shell.mjs";
import * as preview from "./testhost/preview.mjs";
import * as status from "./testhost/status.mjs";
import * as library from "./testhost/library.mjs";
import * as search from "./testhost/search.mjs";
import * as info from "./testhost/info.mjs";
import * as spot from "./testhost/spot.mjs";
import * as joystick from "./testhost/joystick.mjs";
import * as dialogs from "./testhost/dialogs.mjs";
import * as help from "./testhost/help.mjs";

for (const [what, path] of [
  ["browser", BROWSER],
  ["test host", HOST_BINARY],
]) {
  if (!existsSync(path)) {
    console.log(`test host checks skipped: the ${what} ${path} is missing`);
    process.exit(77);
  }
}

const host = await startHost();

// The areas in a fixed order, so that each shard runs the same checks from run to run.
const cases = [transport, shell, preview, status, library, search, info, spot, joystick, dialogs, help].flatMap((area) => area.cases(host));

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
