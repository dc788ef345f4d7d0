/// <reference types="vitest/config" />
// One hashed module, one hashed stylesheet and the fonts in assets/fonts/. The simulated
// backend is compiled out of a release build (KS_RELEASE=1); inside the webview the page always
// talks to the application, so KS_MOCK plays no part in the build.
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));
const on = (v: string | undefined) => v === "1" || v === "true";
// The shell's page bridge; a checkout without it builds against a stand-in that never answers.
const bridge = existsSync(here("./bridge/bridge.js")) ? here("./bridge/bridge.js") : here("./src/transport/bridge-absent.ts");

// The native side reads which backend the packed page was built for, and says so at start-up: a
// page packed by an older build could still be one that talked to its simulated backend.
const backendMark = {
  name: "ks-backend-mark",
  transformIndexHtml: () => [{ tag: "meta", attrs: { name: "ks-backend", content: "native" }, injectTo: "head" as const }],
};

export default defineConfig({
  plugins: [react(), backendMark],
  base: "./",
  resolve: { alias: { "@kestrun/bridge": bridge } },
  define: {
    "import.meta.env.KS_RELEASE": JSON.stringify(on(process.env.KS_RELEASE)),
  },
  build: {
    outDir: process.env.KS_UI_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: (info) =>
          /\.woff2?$/.test(info.names?.[0] ?? "") ? "assets/fonts/[name]-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // The limit is only a hang guard: the default 5 s also counted a file's first render with its
    // module loading, which a loaded machine (a parallel C++ build beside it) took past 5 s.
    testTimeout: 60_000,
  },
});
