// A newcomer's first start, as the README gives it: `scripts/run` with no
// service address in the environment and no display. The address it prints
// opens the page, the demonstration practitioner it prints beside it signs
// in, a master password is created and a patient saved; then the program
// ends (killed outright, or stopped as Ctrl-C stops it) and the local
// stand-ins scripts/run started end with it.
//
// The data folders are fresh; the dependency and compiler caches are the
// machine's, so that setup and build find everything done.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { homedir, tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { ACCOUNT_TEXTS } from './account.mjs';
import { TEXTS, createMasterPassword, expectVisible, fail, openPage } from './journeys.mjs';

export const FIRST_START = 'first start: scripts/run alone reaches a working practice';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// How long setup and build may take when they find everything done, on a busy machine.
const SETUP_MS = 300_000;
const ENDING_MS = 20_000;

// The page's texts this check reads (the interface starts in French).
const PATIENTS = {
  patients: 'Patients',
  add: 'Ajouter un patient',
  firstName: 'Prénom *',
  lastName: 'Nom *',
  next: 'Suivant',
  create: 'Créer le patient',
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

// Starts scripts/run in a process group of its own, with fresh data folders.
function startRun(buildDir) {
  const root = mkdtempSync(path.join(tmpdir(), 'tolvarin-first-start-'));
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'runtime');
  mkdirSync(home, { recursive: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_RUNTIME_DIR: runtime,
    TMPDIR: path.join(root, 'tmp'),
    TOLVARIN_BUILD_DIR: buildDir,
    ...(process.env.TOLVARIN_BUILD_TYPE ? { TOLVARIN_BUILD_TYPE: process.env.TOLVARIN_BUILD_TYPE } : {}),
    ...machineCaches(),
    // Nothing leaves the machine: the model hub and the update server are a closed port.
    TOLVARIN_MODEL_HUB_URL: 'http://127.0.0.1:9',
    TOLVARIN_UPDATE_ENDPOINT: 'http://127.0.0.1:9/tolvarin-downloads/latest.json',
  };
  mkdirSync(env.TMPDIR, { recursive: true });
  const child = spawn(path.join(REPO, 'scripts', 'run'), ['--port', '0'], {
    cwd: REPO,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    // Only the server's address and the credentials matter; the build's
    // progress lines come before them.
    if (/^http:\/\/|^Sign in with/.test(line)) lines.push(line);
    waiting.splice(0).forEach((wake) => wake());
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    group: child.pid,
    exited,
    log: () => Buffer.concat(stderr).toString().split('\n').slice(-30).join('\n'),
    // The next line of interest, waiting for it up to `ms`.
    async line(ms) {
      const deadline = Date.now() + ms;
      while (lines.length === 0) {
        if (Date.now() > deadline || child.exitCode !== null) fail(`scripts/run printed no address:\n${this.log()}`);
        await new Promise((resolve) => {
          waiting.push(resolve);
          setTimeout(resolve, 500);
        });
      }
      return lines.shift();
    },
    remove: () => rmSync(root, { recursive: true, force: true }),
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
    try {
      process.kill(-group, 0);
    } catch {
      return true;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

async function refuses(address) {
  try {
    await fetch(address);
    return false;
  } catch {
    return true;
  }
}

// Reads what scripts/run printed: the address, then the credentials.
async function readStart(run) {
  const address = await run.line(SETUP_MS);
  if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(address)) fail(`unexpected address line: ${address}`);
  const credentials = await run.line(ENDING_MS);
  const found = /e-mail (\S+), password (\S+)$/.exec(credentials);
  if (!found) fail(`unexpected credentials line: ${credentials}`);
  let ports = null;
  for (const deadline = Date.now() + ENDING_MS; !ports && Date.now() < deadline; ) {
    ports = /local stand-ins (\{.*\})/.exec(run.log());
    if (!ports) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  if (!ports) fail(`scripts/run did not name its stand-ins:\n${run.log()}`);
  return { address, email: found[1], password: found[2], account: `http://127.0.0.1:${JSON.parse(ports[1]).account}` };
}

async function signInAndSavePatient(start) {
  const browser = await openPage(start.address, 'fr');
  try {
    const { page } = browser;
    const A = ACCOUNT_TEXTS.fr;
    const dialog = page.getByRole('dialog', { name: A.title });
    await expectVisible(dialog, 'the sign-in dialog on the printed address');
    await dialog.getByLabel(A.email, { exact: true }).fill(start.email);
    await dialog.getByLabel(A.password, { exact: true }).fill(start.password);
    await dialog.getByRole('button', { name: A.signIn, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await createMasterPassword(page, TEXTS.fr);

    await page.getByRole('navigation', { name: TEXTS.fr.mainMenu }).getByRole('link', { name: PATIENTS.patients }).click();
    await page.getByRole('button', { name: PATIENTS.add }).first().click();
    await page.getByLabel(PATIENTS.firstName, { exact: true }).fill('Lucie');
    await page.getByLabel(PATIENTS.lastName, { exact: true }).fill('Bernard');
    const next = page.getByRole('button', { name: PATIENTS.next, exact: true });
    await next.click();
    await next.click();
    await page.getByRole('button', { name: PATIENTS.create, exact: true }).click();
    await expectVisible(page.getByRole('row').filter({ hasText: 'BERNARD' }), 'the saved patient in the list');
    if (browser.problems.length > 0) fail(browser.problems.join('\n'));
  } finally {
    await browser.close();
  }
}

// Each way the program may end; the stand-ins must end with it every time.
const ENDINGS = [
  {
    what: 'the program killed outright',
    async end(run) {
      const program = groupMembers(run.group).find((p) => p.name === 'tolvarin');
      if (!program) fail('the program is not running');
      process.kill(program.pid, 'SIGKILL');
    },
    code: 137,
  },
  {
    what: 'Ctrl-C',
    async end(run) {
      process.kill(-run.group, 'SIGINT');
    },
    code: 0,
  },
];

export async function firstStart(buildDir) {
  for (const [index, ending] of ENDINGS.entries()) {
    const run = startRun(buildDir);
    try {
      const start = await readStart(run);
      if (index === 0) await signInAndSavePatient(start);
      if (await refuses(start.account)) fail('the stand-ins do not answer while the program runs');
      await ending.end(run);
      const { code } = await run.exited;
      if (code !== ending.code) fail(`${ending.what}: scripts/run ended with ${code}, not ${ending.code}:\n${run.log()}`);
      if (!(await groupEnded(run.group))) {
        fail(`${ending.what}: still running: ${JSON.stringify(groupMembers(run.group))}`);
      }
      if (!(await refuses(start.account))) fail(`${ending.what}: the stand-ins still answer`);
    } finally {
      try {
        process.kill(-run.group, 'SIGKILL');
      } catch {
        // Already gone, as it should be.
      }
      run.remove();
    }
  }
}
