import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

import { thirdPartyNotices } from "./notices.ts";

export default defineConfig({
  plugins: [react(), thirdPartyNotices()],
  build: {
    // Every file becomes an entry of the program's asset table; nothing is inlined as a data URL,
    // so the table holds what the style sheet names.
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // A file's first render builds the component library's styles: 0.8 s at most with two cores
    // shared with a full-load stress run, but past vitest's 5 s default on a machine at a load of
    // 25, where the page tests share the cores with the browser tests.
    testTimeout: 20_000,
  },
});
