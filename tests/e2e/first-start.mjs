// A newcomer's first start, as the README gives it: `scripts/run` alone, with
// no service address in the environment, no display and no network (a
// network namespace of its own, with only the loopback up). The address it
// prints opens the page, the demonstration practitioner it prints beside it
// signs in, a master password is created and a patient saved, and no error
// toast shows in the first minute (the model hub has no model: search goes by
// words only, and says so beside the search box). Stopped as Ctrl-C stops it,
// everything ends; a second run on the same data folders, in the same browser
// profile, opens on the master password alone (no sign-in, no consent
// question); killed outright, the script takes the program and the stand-ins
// with it.
//
// The data folders are fresh; the dependency and compiler caches are the
// machine's, so that setup and build find everything done.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { homedir, tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { ACCOUNT_TEXTS } from './account.mjs';
import { PASSWORD, TEXTS, expectUnlocked, expectVisible, fail, toCreateForm, unlockWith } from './journeys.mjs';

export const FIRST_START = 'first start: scripts/run alone reaches a working practice, offline, and finds it again';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const CHROMIUM = process.env.TOLVARIN_E2E_CHROMIUM || '/usr/bin/chromium-headless-shell';
const SHOTS = process.env.TOLVARIN_E2E_SHOTS || '';
// How long setup and build may take when they find everything done, on a busy machine.
const SETUP_MS = 300_000;
const ENDING_MS = 20_000;
const STEP_MS = 60_000;
// The first minute, in which no error toast may show.
const FIRST_MINUTE_MS = 60_000;

// The page's texts this check reads.
const PAGE = {
  fr: {
    patients: 'Patients',
    add: 'Ajouter un patient',
    firstName: 'Prénom *',
    lastName: 'Nom *',
    next: 'Suivant',
    create: 'Créer le patient',
    consentTitle: 'Améliorer TolVarin',
    decline: 'Refuser',
    welcome: 'Bienvenue dans TolVarin',
    recovery: 'Sécurisez votre accès',
    identity: 'Votre nom sur les factures',
    displayName: 'Nom affiché',
    tariff: 'Créez votre premier tarif',
    done: 'Vous êtes prêt\u202f!',
    skip: 'Passer',
    start: 'Commencer',
    wordsOnly: 'Recherche par mots seulement',
  },
  en: {
    patients: 'Patients',
    add: 'Add patient',
    firstName: 'First name *',
    lastName: 'Last name *',
    next: 'Next',
    create: 'Create patient',
    consentTitle: 'Improve TolVarin',
    decline: 'Decline',
    welcome: 'Welcome to TolVarin',
    recovery: 'Secure your access',
    identity: 'Your name on invoices',
    displayName: 'Displayed name',
    tariff: 'Create your first tariff',
    done: "You're all set!",
    skip: 'Skip',
    start: 'Get started',
    wordsOnly: 'Searching by words only',
  },
};

// The caches of the machine, named before HOME moves, as the scripts would name them.
function machineCaches() {
  const cacheHome = process.env.XDG_CACHE_HOME || path.join(homedir(), '.cache');
  const ccache = spawnSync('ccache', ['-k', 'cache_dir'], { encoding: 'utf8' });
  return {
    TOLVARIN_CACHE_DIR: process.env.TOLVARIN_CACHE_DIR || path.join(cacheHome, 'tolvarin'),
    ...(ccache.status === 0 && ccache.stdout.trim() ? { CCACHE_DIR: ccache.stdout.trim() } : {}),
    npm_config_cache: process.env.npm_config_cache || path.join(homedir(), '.npm'),
  };
}

// Fresh data folders for one newcomer, kept across that newcomer's runs.
function newcomer() {
  const root = mkdtempSync(path.join(tmpdir(), 'tolvarin-first-start-'));
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'runtime');
  mkdirSync(home, { recursive: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  mkdirSync(path.join(root, 'tmp'), { recursive: true });
  return {
    root,
    shots: 0,
    profile: path.join(root, 'browser'),
    env: {
      PATH: `${process.env.PATH ?? '/usr/bin:/bin'}:/usr/sbin:/sbin`,
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_RUNTIME_DIR: runtime,
      TMPDIR: path.join(root, 'tmp'),
      ...(process.env.TOLVARIN_BUILD_TYPE ? { TOLVARIN_BUILD_TYPE: process.env.TOLVARIN_BUILD_TYPE } : {}),
      ...machineCaches(),
    },
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}

// Starts scripts/run, without arguments, in a process group and a network
// of its own where only the loopback is up.
function startRun(person, buildDir) {
  const child = spawn(
    'unshare',
    ['--net', '--', 'bash', '-c', 'ip link set lo up && exec "$0"', path.join(REPO, 'scripts', 'run')],
    { cwd: REPO, env: { ...person.env, TOLVARIN_BUILD_DIR: buildDir }, stdio: ['ignore', 'pipe', 'pipe'], detached: true },
  );
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    // Only the server's address and the credentials matter; setup's lines
    // come before them.
    if (/^http:\/\/|^Sign in with/.test(line)) lines.push(line);
    waiting.splice(0).forEach((wake) => wake());
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    pid: child.pid,
    exited,
    log: () => Buffer.concat(stderr).toString(),
    tail: () => Buffer.concat(stderr).toString().split('\n').slice(-30).join('\n'),
    // The next line of interest, waiting for it up to `ms`.
    async line(ms) {
      const deadline = Date.now() + ms;
      while (lines.length === 0) {
        if (Date.now() > deadline || child.exitCode !== null) fail(`scripts/run printed no address:\n${this.tail()}`);
        await new Promise((resolve) => {
          waiting.push(resolve);
          setTimeout(resolve, 500);
        });
      }
      return lines.shift();
    },
    // Runs a program inside the run's network.
    inside(command, args) {
      return spawnSync('nsenter', [`--net=/proc/${child.pid}/ns/net`, '--', command, ...args], { encoding: 'utf8', timeout: ENDING_MS });
    },
  };
}

// The processes of a group, by their command names.
function groupMembers(group) {
  const members = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === group) members.push({ pid: Number(entry), name });
    } catch {
      // The process ended while the list was read.
    }
  }
  return members;
}

async function groupEnded(group) {
  const deadline = Date.now() + ENDING_MS;
  while (Date.now() < deadline) {
    if (groupMembers(group).length === 0) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

// Reads what scripts/run printed: the address, then the credentials, and
// the stand-ins it names.
async function readStart(run) {
  const address = await run.line(SETUP_MS);
  if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(address)) fail(`unexpected address line: ${address}`);
  const credentials = await run.line(ENDING_MS);
  const found = /e-mail (\S+), password (\S+)$/.exec(credentials);
  if (!found) fail(`unexpected credentials line: ${credentials}`);
  const ports = /local stand-ins (\{.*\})/.exec(run.log());
  if (!ports) fail(`scripts/run did not name its stand-ins:\n${run.tail()}`);
  const named = JSON.parse(ports[1]);
  for (const service of ['account', 'backup', 'model_hub', 'update']) {
    if (!named[service]) fail(`scripts/run names no ${service} stand-in: ${ports[1]}`);
  }
  // It built what it runs, and nothing had to be built again.
  if (!/run: building the program/.test(run.log())) fail(`scripts/run did not say it builds:\n${run.tail()}`);
  return { address, port: new URL(address).port, email: found[1], password: found[2], account: `http://127.0.0.1:${named.account}` };
}

// Whether the stand-ins answer inside the run's network.
function standinsAnswer(run, start) {
  const probe = run.inside(process.execPath, [
    '-e',
    'fetch(process.argv[1]).then(() => process.exit(0), () => process.exit(1))',
    `${start.account}/me`,
  ]);
  return probe.status === 0;
}

// A browser inside the run's network, on the newcomer's own profile: what
// the page keeps for its origin (the language, the consent given) stays from
// one run to the next, as in the newcomer's own browser.
async function openBrowser(person, run, language) {
  const wrapper = path.join(person.root, 'chromium-in-run-network');
  writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --net=/proc/${run.pid}/ns/net -- ${CHROMIUM} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const context = await chromium.launchPersistentContext(person.profile, {
    executablePath: wrapper,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
  });
  context.setDefaultTimeout(STEP_MS);
  context.setDefaultNavigationTimeout(3 * STEP_MS);
  await context.addInitScript((lang) => {
    try {
      if (!window.localStorage) return;
    } catch {
      return;
    }
    // The interface's language, as the newcomer would have chosen it.
    if (!window.localStorage.getItem('tolvarin.locale')) window.localStorage.setItem('tolvarin.locale', lang);
    // Every error toast that shows, however briefly.
    window.__errorToasts = [];
    const seen = new WeakSet();
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll('[data-sonner-toast][data-type="error"]')) {
        if (!seen.has(toast)) {
          seen.add(toast);
          window.__errorToasts.push(toast.textContent);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  }, language);
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  return {
    page,
    problems,
    async shot(name) {
      if (!SHOTS) return;
      mkdirSync(SHOTS, { recursive: true });
      person.shots += 1;
      await page.screenshot({ path: path.join(SHOTS, `${language}-first-start-${String(person.shots).padStart(2, '0')}-${name}-1280.png`) });
    },
    errorToasts: () => page.evaluate(() => window.__errorToasts ?? []),
    close: () => context.close(),
  };
}

// A dialog that may open (the consent question, the onboarding wizard):
// answered as a newcomer would when it does.
async function answerIfAsked(page, dialog, button, shot) {
  try {
    await dialog.waitFor({ state: 'visible', timeout: 3_000 });
  } catch {
    return false;
  }
  await shot?.();
  await dialog.getByRole('button', { name: button, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  return true;
}

// The onboarding wizard of a new practice, by its shortest road: no
// recovery code yet, a display name, the suggested tariff.
async function onboarding(page, P, browser) {
  const wizard = page.getByRole('dialog');
  const step = async (title, what) => {
    // Unlocking a new database derives its key on purpose slowly.
    await expectVisible(wizard.locator('.wizard__body h2', { hasText: title }), what, 3 * STEP_MS);
  };
  const press = (name) => wizard.getByRole('button', { name, exact: true }).click();
  await step(P.welcome, 'the welcome step');
  await browser.shot('onboarding-welcome');
  await press(P.next);
  await step(P.recovery, 'the recovery step');
  await press(P.skip);
  await step(P.identity, 'the identity step');
  await wizard.getByLabel(P.displayName, { exact: true }).fill('Claire Martin');
  await press(P.next);
  await step(P.tariff, 'the tariff step');
  await press(P.next);
  await step(P.done, 'the last step');
  await press(P.start);
  await wizard.waitFor({ state: 'detached' });
  // The sidebar's tour follows: seen, then closed.
  const tour = page.locator('.driver-popover');
  try {
    await tour.waitFor({ state: 'visible', timeout: 5_000 });
  } catch {
    return;
  }
  await browser.shot('tour');
  await page.keyboard.press('Escape');
  await tour.waitFor({ state: 'detached' });
}

async function firstRun(person, buildDir, language) {
  const A = ACCOUNT_TEXTS[language];
  const T = TEXTS[language];
  const P = PAGE[language];
  const run = startRun(person, buildDir);
  try {
    return await firstRunSteps(run, person, language, A, T, P);
  } finally {
    try {
      process.kill(-run.pid, 'SIGKILL');
    } catch {
      // Already gone, as it should be.
    }
  }
}

async function firstRunSteps(run, person, language, A, T, P) {
  const start = await readStart(run);
  const browser = await openBrowser(person, run, language);
  try {
    const { page } = browser;
    const opened = Date.now();
    await page.goto(start.address, { waitUntil: 'domcontentloaded' });
    const consent = page.getByRole('dialog', { name: P.consentTitle });
    const signIn = page.getByRole('dialog', { name: A.title });
    await expectVisible(signIn.or(consent), 'the sign-in dialog on the printed address');
    await browser.shot('sign-in');
    await signIn.getByLabel(A.email, { exact: true }).fill(start.email);
    await signIn.getByLabel(A.password, { exact: true }).fill(start.password);
    await signIn.getByRole('button', { name: A.signIn, exact: true }).click();
    await signIn.waitFor({ state: 'detached' });
    // The usage-statistics question comes once, over the master password's form.
    await answerIfAsked(page, consent, P.decline, () => browser.shot('consent'));
    await toCreateForm(page, T);
    await browser.shot('master-password');
    await page.getByLabel(T.masterPassword, { exact: true }).fill(PASSWORD);
    await page.getByLabel(T.confirmPassword, { exact: true }).fill(PASSWORD);
    await page.getByRole('button', { name: T.create, exact: true }).click();
    await onboarding(page, P, browser);
    // The model is out of reach: said beside the search, in the page's language.
    await expectVisible(page.getByTestId('indexing-indicator').filter({ hasText: P.wordsOnly }), 'the words-only search notice');
    // Seen once the toasts of the onboarding have gone.
    await page.locator('[data-sonner-toast]').first().waitFor({ state: 'detached', timeout: 15_000 }).catch(() => {});
    await browser.shot('dashboard');

    await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: P.patients }).click();
    await page.getByRole('button', { name: P.add }).first().click();
    await page.getByLabel(P.firstName, { exact: true }).fill('Lucie');
    await page.getByLabel(P.lastName, { exact: true }).fill('Bernard');
    const next = page.getByRole('button', { name: P.next, exact: true });
    await next.click();
    await next.click();
    await page.getByRole('button', { name: P.create, exact: true }).click();
    await expectVisible(page.getByRole('row').filter({ hasText: 'BERNARD' }), 'the saved patient in the list');
    await browser.shot('patient-saved');
    if (!standinsAnswer(run, start)) fail('the stand-ins do not answer while the program runs');

    // The rest of the first minute passes without an error toast.
    const left = FIRST_MINUTE_MS - (Date.now() - opened);
    if (left > 0) await page.waitForTimeout(left);
    const toasts = await browser.errorToasts();
    if (toasts.length > 0) fail(`error toasts in the first minute: ${JSON.stringify(toasts)}`);
    if (browser.problems.length > 0) fail(browser.problems.join('\n'));
  } finally {
    await browser.close();
  }
  // Stopped as Ctrl-C stops it: the program and the stand-ins end with it.
  process.kill(-run.pid, 'SIGINT');
  const { code } = await run.exited;
  if (code !== 0) fail(`Ctrl-C: scripts/run ended with ${code}, not 0:\n${run.tail()}`);
  if (!(await groupEnded(run.pid))) fail(`Ctrl-C: still running: ${JSON.stringify(groupMembers(run.pid))}`);
  const socket = path.join(person.env.XDG_RUNTIME_DIR, 'pro.tolvarin.instance');
  if (readdirSync(person.env.XDG_RUNTIME_DIR).includes(path.basename(socket))) fail(`the program left ${socket} behind`);
  return start;
}

async function secondRun(person, buildDir, language, first) {
  const A = ACCOUNT_TEXTS[language];
  const T = TEXTS[language];
  const P = PAGE[language];
  const run = startRun(person, buildDir);
  try {
    const start = await readStart(run);
    // Already built: the second run only checked.
    if (!/run: built in \d+ s/.test(run.log())) fail(`scripts/run did not finish its build check:\n${run.tail()}`);
    if (start.port !== first.port) fail(`the second run serves on port ${start.port}, not on the first run's ${first.port}`);
    const browser = await openBrowser(person, run, language);
    try {
      const { page } = browser;
      await page.goto(start.address, { waitUntil: 'domcontentloaded' });
      await unlockWith(page, T, PASSWORD);
      await browser.shot('second-run-unlock');
      await expectUnlocked(page, T);
      for (const [dialog, what] of [
        [page.getByRole('dialog', { name: A.title }), 'the sign-in dialog'],
        [page.getByRole('dialog', { name: P.consentTitle }), 'the consent question'],
      ]) {
        if (await dialog.isVisible()) fail(`the second run asks again: ${what}`);
      }
      await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: P.patients }).click();
      await expectVisible(page.getByRole('row').filter({ hasText: 'BERNARD' }), 'the first run\'s patient');
      await browser.shot('second-run-patients');
      const toasts = await browser.errorToasts();
      if (toasts.length > 0) fail(`error toasts on the second run: ${JSON.stringify(toasts)}`);
    } finally {
      await browser.close();
    }
    // Killed outright, the script takes the program and the stand-ins with it.
    process.kill(run.pid, 'SIGKILL');
    const { signal } = await run.exited;
    if (signal !== 'SIGKILL') fail(`scripts/run ended by ${signal}, not by SIGKILL`);
    if (!(await groupEnded(run.pid))) fail(`killed outright: still running: ${JSON.stringify(groupMembers(run.pid))}`);
  } finally {
    try {
      process.kill(-run.pid, 'SIGKILL');
    } catch {
      // Already gone, as it should be.
    }
  }
}

// One newcomer per language, one after the other: two runs of scripts/run
// on one build folder at a time would build side by side.
export async function firstStart(buildDir) {
  const probe = spawnSync('unshare', ['--net', '--', 'true']);
  if (probe.status !== 0) fail('the first start runs in a network of its own: `unshare --net` needs root (as the README\'s set-up does)');
  for (const language of ['fr', 'en']) {
    const person = newcomer();
    try {
      const first = await firstRun(person, buildDir, language);
      await secondRun(person, buildDir, language, first);
    } catch (error) {
      fail(`[${language}] ${error?.message ?? error}`);
    } finally {
      person.remove();
    }
  }
}
