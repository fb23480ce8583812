// Overlay benchmark: Debian's Chromium against the real binary, one worker, nothing retried.
// Run through bench/overlay/run, which finds @playwright/test in tests/browser/node_modules.
const os = require("node:os");
const path = require("node:path");
const { defineConfig } = require("@playwright/test");

module.exports = defineConfig({
  testDir: ".",
  testMatch: "overlay.bench.js",
  outputDir: process.env.OVERLAY_BENCH_OUT || path.join(os.tmpdir(), "markwright-overlay-bench"),
  timeout: 30 * 60_000,
  expect: { timeout: 15_000 },
  workers: 1,
  retries: 0,
  reporter: "list",
  use: {
    browserName: "chromium",
    headless: true,
    viewport: { width: 1100, height: 720 },
    launchOptions: {
      executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
      ],
    },
  },
});
