// The serve-mode page load as a practitioner's browser sees it: Debian's
// Chromium opens `tolvarin --serve` at 1280 px with an empty cache (a fresh
// profile per run), then reloads it with a warm one. Reports, by the page's
// own clock (milliseconds since the navigation started), the moment the
// start gate's first screen is on view and the moment after it that the
// page's thread is free to take the practitioner's input (the gate is
// interactive), and the navigation's load event; beside them the size of
// the page's first script (decoded, and as sent) and of all the scripts
// that had arrived when the gate was shown, and the machine's load average
// while it ran (a busy machine slows every figure). Goal: the gate
// interactive in under 300 ms, cold.
//
//   node bench/serve_page_load.mjs <build dir> [runs, 9 by default] [--signed-in]
//
// By default nobody is signed in, so the gate is the account's sign-in
// dialog. With --signed-in the program is signed in to the account stand-in
// first (the tests' stand-ins program, built with the tests), as a
// practitioner's program usually is, and the gate is the master-password
// dialog over the working area.
//
// Uses the journeys' packages (run tests/e2e/run once, or npm ci in
// tests/e2e).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2).filter((arg) => arg !== '--signed-in');
const signedIn = process.argv.includes('--signed-in');
const buildDir = path.resolve(args[0] ?? 'build');
const runs = Number(args[1] ?? 9);

// The account stand-in with one practitioner, and the addresses that point
// the program at it.
const PRACTITIONER = { email: 'bench@cabinet-exemple.fr', password: 'Compte-Banc-2026', profile: { id: 'prac-bench', first_name: 'Banc', last_name: 'Essai', email: 'bench@cabinet-exemple.fr' } };
async function startAccount() {
  const child = spawn(path.join(buildDir, 'tests', 'standins', 'tolvarin-standins'), ['--exit-with-parent'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ports = JSON.parse(await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve)));
  const base = `http://127.0.0.1:${ports.account}`;
  const added = await fetch(`${base}/__standin/control/user`, { method: 'POST', body: JSON.stringify(PRACTITIONER) });
  if (!added.ok) throw new Error('the account stand-in refused the practitioner');
  return {
    env: { API_BASE_URL: base, KEYCLOAK_BASE_URL: base, KEYCLOAK_REALM: 'tolvarin', PORTAL_BASE_URL: base, BACKUP_SERVICE_URL: `http://127.0.0.1:${ports.backup}` },
    stop: () => child.kill('SIGTERM'),
  };
}

async function signInThrough(address) {
  const url = new URL(address);
  const answer = await fetch(`${url.origin}/ipc/login_with_password`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tolvarin-Token': url.searchParams.get('token') },
    body: JSON.stringify({ email: PRACTITIONER.email, password: PRACTITIONER.password }),
  });
  const wrapped = await answer.json();
  if (!wrapped.ok) throw new Error(`the sign-in was refused: ${JSON.stringify(wrapped.value)}`);
}

async function startServer() {
  const root = mkdtempSync(path.join(tmpdir(), 'tolvarin-bench-'));
  for (const d of ['home', 'appdata', 'tmp']) mkdirSync(path.join(root, d));
  const account = signedIn ? await startAccount() : null;
  const child = spawn(path.join(buildDir, 'shell', 'tolvarin'), ['--serve', '--port', '0'], {
    env: {
      ...account?.env,
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: path.join(root, 'home'),
      APPDATA: path.join(root, 'appdata'),
      TMPDIR: path.join(root, 'tmp'),
      TOLVARIN_LOG: 'warn',
      // Nothing reaches the network: the update server and the model hub
      // are a closed local port.
      TOLVARIN_UPDATE_ENDPOINT: 'http://127.0.0.1:9/latest.json',
      TOLVARIN_MODEL_HUB_URL: 'http://127.0.0.1:9',
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = (await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve))).trim();
  if (signedIn) await signInThrough(address);
  return {
    address,
    stop: () => {
      child.kill('SIGTERM');
      account?.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Put into every page before its own scripts: notes, by the page's clock,
// when the gate's first heading is laid out, then when the page's thread
// next takes a task (input waits for nothing longer), and says so on the
// console. The benchmark listens for that line rather than polling the page:
// a poll runs Playwright's own script on the page's thread (tens of
// milliseconds, cold) while the gate is being drawn.
const GATE_SEEN = 'tolvarin-bench: gate seen';
const GATE_WATCH = (GATE_SEEN) => {
  const seen = () => {
    const heading = document.querySelector('h1, h2');
    if (!heading || heading.getBoundingClientRect().height === 0) return false;
    const shown = performance.now();
    setTimeout(() => {
      window.__tolvarinGate = { shown, interactive: performance.now() };
      console.debug(GATE_SEEN);
    }, 0);
    return true;
  };
  const observer = new MutationObserver(() => {
    if (seen()) observer.disconnect();
  });
  observer.observe(document, { childList: true, subtree: true });
};

async function measure(page, load) {
  const seen = page.waitForEvent('console', { predicate: (message) => message.text() === GATE_SEEN, timeout: 15_000 });
  await load();
  await seen;
  const timing = await page.evaluate(() => {
    const [nav] = performance.getEntriesByType('navigation');
    const resources = performance.getEntriesByType('resource');
    // The slowest file from its request to its last byte: the server's part.
    const files = resources.map((r) => r.responseEnd - r.requestStart);
    // The module script the page document names, and every script that had
    // arrived by the time the gate was shown (what the gate waited for).
    const first = new URL(document.querySelector('script[type="module"][src]').src).href;
    const firstEntry = resources.find((r) => r.name === first);
    const scriptsBeforeGate = resources.filter(
      (r) => new URL(r.name).pathname.endsWith('.js') && r.responseEnd <= window.__tolvarinGate.shown,
    );
    return {
      load: nav.loadEventEnd - nav.startTime,
      served: Math.max(nav.responseEnd - nav.requestStart, ...files),
      shown: window.__tolvarinGate.shown,
      interactive: window.__tolvarinGate.interactive,
      // A script from the cache reports no bytes sent.
      firstDecoded: firstEntry?.decodedBodySize ?? 0,
      firstSent: firstEntry?.encodedBodySize ?? 0,
      gateScripts: scriptsBeforeGate.length,
      gateDecoded: scriptsBeforeGate.reduce((sum, r) => sum + r.decodedBodySize, 0),
    };
  });
  return timing;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const loadBefore = loadavg();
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
    await context.addInitScript(GATE_WATCH, GATE_SEEN);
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
  `${name}: gate interactive median ${median(xs.map((x) => x.interactive)).toFixed(0)} ms ` +
  `(all ${xs.map((x) => x.interactive.toFixed(0)).join(', ')}), first screen shown median ` +
  `${median(xs.map((x) => x.shown)).toFixed(0)} ms, load event median ${median(xs.map((x) => x.load)).toFixed(0)} ms, ` +
  `slowest file served median ${median(xs.map((x) => x.served)).toFixed(1)} ms`;
const kb = (bytes) => `${(bytes / 1000).toFixed(1)} kB`;
const [c] = cold;
const loadAfter = loadavg();
console.log(
  `load average (1, 5, 15 min) before ${loadBefore.map((x) => x.toFixed(2)).join(', ')}, ` +
    `after ${loadAfter.map((x) => x.toFixed(2)).join(', ')}, on ${availableParallelism()} processors; ${runs} runs; ` +
    (signedIn ? 'signed in: the master-password dialog' : 'signed out: the sign-in dialog'),
);
console.log(
  `first script: ${kb(c.firstDecoded)} decoded, ${kb(c.firstSent)} sent; ` +
    `scripts arrived before the gate was shown: ${c.gateScripts}, ${kb(c.gateDecoded)} decoded`,
);
console.log(line('cold cache', cold));
console.log(line('warm cache', warm));
