// Builds one page of e2e/bench/ into a temporary folder and serves it on a free local port,
// for the browser measurements.
//
//   const served = await serveBenchPage("wave.html");
//   await page.goto(`${served.base}?run=zoom`);
//   await served.close();
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { build } from "vite";

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff" };

export async function serveBenchPage(page) {
  const out = await mkdtemp(join(tmpdir(), "ks-bench-"));
  await build({
    configFile: "vite.config.ts",
    root: "e2e/bench",
    logLevel: "warn",
    build: { outDir: out, emptyOutDir: true, rolldownOptions: { input: resolve("e2e/bench", page) } },
  });
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const file = join(out, path === "/" ? page : path);
    if (!file.startsWith(out) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    base: `http://127.0.0.1:${server.address().port}/`,
    close: async () => {
      server.close();
      await rm(out, { recursive: true, force: true });
    },
  };
}
