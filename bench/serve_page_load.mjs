// The serve-mode page load as a practitioner's browser sees it: Debian's
// Chromium opens `tolvarin --serve` with an empty cache (a fresh profile per
// run), then reloads it with a warm one. Reports the navigation's load event
// and the moment the start gate's first screen is on view. Goal: under
// 300 ms.
//
//   node bench/serve_page_load.mjs <build dir> [runs]
//
// Uses the journeys' packages (run tests/e2e/run once, or npm ci in
// tests/e2e).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');

const buildDir = path.resolve(process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 5);

async function startServer() {
  const root = mkdtempSync(path.join(tmpdir(), 'tolvarin-bench-'));
  for (const d of ['home', 'appdata', 'tmp']) mkdirSync(path.join(root, d));
  const child = spawn(path.join(buildDir, 'shell', 'tolvarin'), ['--serve', '--port', '0'], {
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: path.join(root, 'home'),
      APPDATA: path.join(root, 'appdata'),
      TMPDIR: path.join(root, 'tmp'),
      TOLVARIN_LOG: 'warn',
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return { address: address.trim(), stop: () => { child.kill('SIGTERM'); rmSync(root, { recursive: true, force: true }); } };
}

async function measure(page, load) {
  const started = Date.now();
  await load();
  // The start gate's first screen: a heading of the interface.
  await page.locator('h1, h2').first().waitFor({ state: 'visible', timeout: 15_000 });
  const shown = Date.now() - started;
  const timing = await page.evaluate(() => {
    const [nav] = performance.getEntriesByType('navigation');
    // The slowest file from its request to its last byte: the server's part.
    const files = performance.getEntriesByType('resource').map((r) => r.responseEnd - r.requestStart);
    return { load: nav.loadEventEnd - nav.startTime, served: Math.max(nav.responseEnd - nav.requestStart, ...files) };
  });
  return { load: timing.load, served: timing.served, shown };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer();
const cold = [];
const warm = [];
try {
  for (let i = 0; i < runs; i += 1) {
    const profile = mkdtempSync(path.join(tmpdir(), 'tolvarin-bench-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1280, height: 800 },
    });
    const page = context.pages()[0] ?? (await context.newPage());
    cold.push(await measure(page, () => page.goto(server.address)));
    warm.push(await measure(page, () => page.reload()));
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
} finally {
  server.stop();
}
const line = (name, xs) =>
  `${name}: load event median ${median(xs.map((x) => x.load)).toFixed(0)} ms ` +
  `(all ${xs.map((x) => x.load.toFixed(0)).join(', ')}), slowest file served median ` +
  `${median(xs.map((x) => x.served)).toFixed(1)} ms, first screen shown median ${median(xs.map((x) => x.shown))} ms`;
console.log(line('cold cache', cold));
console.log(line('warm cache', warm));
