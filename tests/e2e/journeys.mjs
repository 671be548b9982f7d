// End-to-end journeys of the start gate and the shell, in Debian's Chromium
// against the real program (`tolvarin --serve`). Each journey gets a server
// of its own with fresh data folders, the account stand-ins beside it
// (account.mjs) and a browser of its own, signs in to the account first
// (unless it is about the sign-in itself), and runs once per interface
// language; several journeys run at the same time. Every
// screen a journey looks at (each `shots` step) is also checked for
// accessibility with axe-core.
//
//   node journeys.mjs <build dir>
//
// TOLVARIN_E2E_SHOTS=<folder> also saves a screenshot of every screen seen,
//   at the journey's width and at 800 px, and measures the contrast of
//   every text seen (TOLVARIN_E2E_CONTRAST=1 measures it without pictures).
// TOLVARIN_E2E_ONLY=<text> runs only the journeys whose name holds the text.
// TOLVARIN_E2E_JOBS=<n> runs n journeys at a time (default: half the
//   processors, at least 2 and at most 4).
// TOLVARIN_E2E_SERVER="<command…>" runs the journeys against another server
// command (it must print its address as its first line, like --serve).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { accountJourneyEnv, accountJourneys, OPENED_FILES, SIGNS_IN_ITSELF, signIn, startAccountStandins } from './account.mjs';
import { activityJourneys } from './activity.mjs';
import { agendaJourneys } from './agenda.mjs';
import { backupJourneyEnv, backupJourneys } from './backup.mjs';
import { billingJourneys } from './billing.mjs';
import { conceptJourneys } from './concepts.mjs';
import { emailJourneys } from './email.mjs';
import { FIRST_START, firstStart } from './first-start.mjs';
import { interfaceJourneys } from './interface.mjs';
import { onboardingJourneys, ONBOARDING_JOURNEYS, settingsJourneys } from './onboarding.mjs';
import { releaseKey, updateJourneyEnv, updateJourneys } from './updates.mjs';
import { importJourneys } from './imports.mjs';
import { patientJourneys } from './patients.mjs';
import { portalJourneys } from './portal.mjs';
import { searchJourneys } from './search.mjs';
import { sessionJourneys } from './sessions.mjs';

// Debian's headless build of Chromium: the same engine as the browser,
// without the browser around it, so each journey costs less.
const CHROMIUM = process.env.TOLVARIN_E2E_CHROMIUM || '/usr/bin/chromium-headless-shell';
const SHOTS = process.env.TOLVARIN_E2E_SHOTS || '';
// Runs only the journeys whose name holds this text.
const ONLY = process.env.TOLVARIN_E2E_ONLY || '';
const CPUS = availableParallelism();
const JOBS = Math.max(1, Number(process.env.TOLVARIN_E2E_JOBS) || Math.min(4, Math.max(2, Math.ceil(CPUS / 2))));
// Several journeys share the processors: a small machine gets more time per
// step before a step counts as failed.
const TIMEOUT_MS = Number(process.env.TOLVARIN_E2E_TIMEOUT_MS) || (CPUS <= 2 ? 30_000 : 20_000);
// The second width every screenshot is also taken at.
const NARROW_WIDTH = 800;
// LibreOffice converts the invoices: a generation waits the time a loaded
// machine takes for it, not a step's limit.
export const GENERATION_MS = 240_000;

export const PASSWORD = 'Premier-Mot-De-Passe-2026';

// The practice's usual tariff, as the journeys create it through the core.
export const PRACTICE_TARIFF = {
  label: 'Séance individuelle',
  invoice_label: null,
  amount: 60,
  amount_minor: 6000,
  currency: 'EUR',
  is_active: true,
  is_cancellation: false,
  is_default: true,
};
const SECOND_PASSWORD = 'Second-Mot-De-Passe-2027!';
const THIRD_PASSWORD = 'Troisieme-Mot-De-Passe-2028';

// The texts each journey reads or clicks, per interface language.
export const TEXTS = {
  fr: {
    createTitle: 'Créer le mot de passe maître',
    startFresh: 'Repartir de zéro',
    unlockTitle: 'Déverrouiller les données',
    masterPassword: 'Mot de passe maître',
    confirmPassword: 'Confirmer le mot de passe',
    create: 'Créer',
    unlock: 'Déverrouiller',
    wrongPassword: 'Mot de passe invalide. Réessayez.',
    mismatch: 'Les mots de passe ne correspondent pas.',
    mainMenu: 'Menu principal',
    dashboard: 'Tableau de bord',
    settings: 'Paramètres',
    accountMenu: 'Ouvrir le menu du compte',
    lock: "Verrouiller l'application",
    changePassword: 'Changer le mot de passe maître',
    banner: "Attention, vous n'avez pas encore créé votre code de récupération.",
    bannerCta: 'Créer mon code de récupération',
    securityTab: 'Sécurité',
    generate: 'Générer un code de récupération',
    passwordPlaceholder: 'Mot de passe',
    confirm: 'Confirmer',
    acknowledge: "J'ai noté mon code de récupération en lieu sûr.",
    close: 'Fermer',
    activeCode: '✓ Code actif — généré le',
    forgot: 'Mot de passe oublié ?',
    recover: "Récupérer l'accès",
    invalidCode: 'Code invalide. Vérifiez et réessayez.',
    newPassword: 'Nouveau mot de passe',
    setPassword: 'Définir le mot de passe et continuer',
    currentPassword: 'Mot de passe actuel',
    confirmNew: 'Confirmer le nouveau mot de passe',
    save: 'Enregistrer',
    invalidCurrent: 'Le mot de passe actuel est incorrect.',
    changed: 'Mot de passe maître mis à jour.',
    pending: 'Bientôt disponible',
    welcome: 'Bonjour',
    otherLanguage: 'English',
    tariffsTab: 'Tarifs',
    billingTab: 'Facturation',
    createTariff: 'Créer un tarif',
    editTariff: 'Modifier le tarif',
    tariffLabel: 'Libellé',
    invoiceLabel: 'Libellé sur la facture (optionnel)',
    amount: 'Montant',
    currency: 'Devise',
    defaultTariff: 'Tarif par défaut',
    saveTariff: 'Enregistrer',
    edit: 'Modifier',
    clone: 'Dupliquer',
    history: 'Historique',
    deleteAction: 'Supprimer',
    historyTitle: 'Historique des prix',
    deleteTitle: 'Supprimer ce tarif ?',
    cloneSuffix: '(copie)',
    seededLabel: 'Annulation (par défaut)',
    duplicate: 'Un tarif avec ce libellé et ce montant existe déjà.',
    maxAmount: 'Le montant doit être inférieur ou égal à 1000 EUR.',
    applyTitle: 'Appliquer le nouveau montant ?',
    applyCount: 'Il y a 3 séance(s) non facturée(s)',
    yes: 'Oui',
    inUse: 'Tarif utilisé : Suppression impossible',
    money: (text) => `${text.replace('.', ',')}\u00a0€`,
    paymentMethods: 'Moyens de paiement',
    addMethod: 'Ajouter un moyen de paiement',
    add: 'Ajouter',
    methodsSaved: 'Moyens de paiement enregistrés.',
    cash: 'Espèces',
    discard: 'Abandonner',
    discardTitle: 'Abandonner les modifications ?',
    cancel: 'Annuler',
  },
  en: {
    createTitle: 'Create master password',
    startFresh: 'Start fresh',
    unlockTitle: 'Unlock data',
    masterPassword: 'Master password',
    confirmPassword: 'Confirm password',
    create: 'Create',
    unlock: 'Unlock',
    wrongPassword: 'Invalid password. Please try again.',
    mismatch: 'Passwords do not match.',
    mainMenu: 'Main menu',
    dashboard: 'Dashboard',
    settings: 'Settings',
    accountMenu: 'Open the account menu',
    lock: 'Lock application',
    changePassword: 'Change master password',
    banner: 'Warning, you have not created your recovery code yet.',
    bannerCta: 'Create my recovery code',
    securityTab: 'Security',
    generate: 'Generate a recovery code',
    passwordPlaceholder: 'Password',
    confirm: 'Confirm',
    acknowledge: 'I have stored my recovery code in a safe place.',
    close: 'Close',
    activeCode: '✓ Active code — generated on',
    forgot: 'Forgot password?',
    recover: 'Recover access',
    invalidCode: 'Invalid code. Check it and try again.',
    newPassword: 'New password',
    setPassword: 'Set password and continue',
    currentPassword: 'Current password',
    confirmNew: 'Confirm new password',
    save: 'Save',
    invalidCurrent: 'Current password is incorrect.',
    changed: 'Master password updated.',
    pending: 'Coming soon',
    welcome: 'Welcome back',
    otherLanguage: 'French',
    tariffsTab: 'Tariffs',
    billingTab: 'Billing',
    createTariff: 'Create rate',
    editTariff: 'Edit rate',
    tariffLabel: 'Label',
    invoiceLabel: 'Invoice label (optional)',
    amount: 'Amount',
    currency: 'Currency',
    defaultTariff: 'Default tariff',
    saveTariff: 'Save',
    edit: 'Edit',
    clone: 'Clone',
    history: 'History',
    deleteAction: 'Delete',
    historyTitle: 'Price history',
    deleteTitle: 'Delete this rate?',
    cloneSuffix: '(copy)',
    seededLabel: 'Cancellation (default)',
    duplicate: 'A rate with this label and amount already exists.',
    maxAmount: 'Amount must be less than or equal to 1000 EUR.',
    applyTitle: 'Apply new amount?',
    applyCount: 'There are 3 unbilled and unpaid session(s)',
    yes: 'Yes',
    inUse: 'Rate in use: delete unavailable',
    money: (text) => `€${text}`,
    paymentMethods: 'Payment methods',
    addMethod: 'Add a payment method',
    add: 'Add',
    methodsSaved: 'Payment methods saved.',
    cash: 'Espèces',
    discard: 'Discard',
    discardTitle: 'Discard changes?',
    cancel: 'Cancel',
  },
};

export function fail(message) {
  throw new Error(message);
}

// ---- the stand-ins -------------------------------------------------------

// The stand-in services of the whole run (the model hub serving the tiny
// test model among them); every server under test is pointed at them.
async function startStandins(buildDir) {
  const program = path.join(buildDir, 'tests', 'standins', 'tolvarin-standins');
  const modelDir = path.join(buildDir, 'tests', 'model', 'tiny');
  // What the update server publishes: empty (no manifest) unless a journey
  // writes one.
  const updateDir = mkdtempSync(path.join(tmpdir(), 'tolvarin-updates-'));
  const child = spawn(program, ['--model-dir', modelDir, '--update-dir', updateDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ports = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('the stand-ins printed no ports within 15 s')), TIMEOUT_MS);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    child.once('exit', (code) => reject(new Error(`the stand-ins ended (${code})`)));
  });
  const base = (name) => `http://127.0.0.1:${ports[name]}`;
  return {
    base,
    updateDir,
    // Replaces the script of one stand-in (and forgets what it recorded).
    async script(name, replies) {
      await fetch(`${base(name)}/__standin/reset`, { method: 'POST' });
      await fetch(`${base(name)}/__standin/script`, { method: 'POST', body: JSON.stringify(replies) });
    },
    async reset(name) {
      await fetch(`${base(name)}/__standin/reset`, { method: 'POST' });
    },
    stop() {
      child.kill('SIGTERM');
      rmSync(updateDir, { recursive: true, force: true });
    },
  };
}

// ---- the server under test ----------------------------------------------

async function startServer(buildDir, standins, extraEnv = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'tolvarin-e2e-'));
  const home = path.join(root, 'home');
  const appdata = path.join(root, 'appdata');
  const tmp = path.join(root, 'tmp');
  for (const dir of [home, appdata, tmp]) mkdirSync(dir, { recursive: true });
  const token = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const override = process.env.TOLVARIN_E2E_SERVER;
  const program = path.join(buildDir, 'shell', 'tolvarin');
  const [command, ...args] = override ? override.split(' ').filter(Boolean) : [program, '--serve', '--port', '0'];
  // The account services beside the server; every journey signs in there.
  const account = await startAccountStandins(buildDir, home, program);
  const child = spawn(command, args, {
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: home,
      APPDATA: appdata,
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      TMPDIR: tmp,
      TOLVARIN_SERVE_TOKEN: token,
      TOLVARIN_LOG: process.env.TOLVARIN_LOG ?? 'warn',
      ...(standins ? { TOLVARIN_MODEL_HUB_URL: standins.base('model_hub') } : {}),
      // Updates come from the stand-in, are checked with the run's key and
      // are staged in this server's own folder, never beside the program.
      ...(standins
        ? {
            TOLVARIN_UPDATE_ENDPOINT: `${standins.base('update')}/tolvarin-downloads/latest.json`,
            TOLVARIN_UPDATE_PUBKEY: releaseKey().publicKey,
            TOLVARIN_INSTALL_DIR: path.join(root, 'install'),
          }
        : {}),
      ...account.env,
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const address = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`the server printed no address within ${TIMEOUT_MS / 1000} s`)), TIMEOUT_MS);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the server ended (${code}) before printing its address:\n${Buffer.concat(stderr)}`));
    });
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+\//.test(address)) fail(`unexpected first line of the server: ${address}`);
  const origin = new URL(address).origin;
  return {
    address,
    standins,
    // The practitioner's home folder of this server (outside its data).
    home,
    // The files the program has had the desktop open, in order.
    openedFiles() {
      const list = path.join(home, OPENED_FILES);
      return existsSync(list) ? readFileSync(list, 'utf8').split('\n').filter(Boolean) : [];
    },
    account,
    appdata,
    // Calls a command of the core over the loopback bridge, as the page
    // does; a refusal throws with the refusal as text.
    async call(command, args = {}) {
      const answer = await this.answer(command, args);
      if (!answer.ok) fail(`${command} was refused: ${JSON.stringify(answer.value)}`);
      return answer.value;
    },
    // The core's whole answer ({ok, value}), a refusal included.
    async answer(command, args = {}) {
      const response = await fetch(`${origin}/ipc/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'X-Tolvarin-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      return response.json();
    },
    installDir: path.join(root, 'install'),
    get exited() {
      return child.exitCode !== null;
    },
    // Resolves with the exit code once the server has ended by itself.
    ended: () => (child.exitCode !== null ? Promise.resolve(child.exitCode) : new Promise((resolve) => child.once('exit', resolve))),
    stderr: () => Buffer.concat(stderr).toString(),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await ended;
        clearTimeout(timer);
      }
      await account.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// ---- the browser ----------------------------------------------------------

// Set in the tab's session storage by a journey that wants the page to ask
// the usage-statistics question.
export const ASK_CONSENT = 'tolvarin.e2e.ask-consent';
// Likewise for the product tours: without it every tour counts as seen, so
// that no tour covers the screens the other journeys work on.
export const SHOW_TOURS = 'tolvarin.e2e.show-tours';
const TOUR_IDS = ['global', 'sessions', 'patient', 'activity'];

// One Chromium for the whole run, started when first needed (and again if it
// went away): each journey gets a context of its own, as fresh and as
// separate as a new profile, without the cost of starting a browser.
let sharedBrowser = null;
function browserForJourneys() {
  if (!sharedBrowser) {
    sharedBrowser = chromium
      .launch({
        executablePath: CHROMIUM,
        args: [
          '--headless',
          '--no-sandbox',
          '--disable-gpu',
          '--disable-quic',
          '--no-first-run',
          '--disable-background-networking',
          '--disable-component-update',
          '--disable-sync',
        ],
      })
      .then((browser) => {
        browser.on('disconnected', () => {
          sharedBrowser = null;
        });
        return browser;
      })
      .catch((error) => {
        sharedBrowser = null;
        throw error;
      });
  }
  return sharedBrowser;
}

export async function closeBrowser() {
  const browser = await sharedBrowser?.catch(() => null);
  sharedBrowser = null;
  await browser?.close().catch(() => {});
}

export async function openPage(address, language, { onboarding = false, motion = false } = {}) {
  const context = await (await browserForJourneys()).newContext({
    viewport: { width: 1280, height: 800 },
    // The browser speaks American English whatever the interface's language:
    // dates, times and numbers must follow the interface, never the browser.
    locale: 'en-US',
    // As a practitioner who asks the system for less motion. A headless
    // browser composites in software: a spinner turning over the blurred
    // practice behind the start gate had every frame blurred again, about
    // two fifths of the browser's work in a journey.
    reducedMotion: motion ? 'no-preference' : 'reduce',
  });
  context.setDefaultTimeout(TIMEOUT_MS);
  // A load compiles the whole interface: on a busy machine it may take
  // longer than a step, so loads and reloads have a longer limit.
  context.setDefaultNavigationTimeout(3 * TIMEOUT_MS);
  // The stored interface language, as a practitioner would have chosen it,
  // and the usage-statistics question already answered (declined), so that
  // the gate is not covered by it (unless a journey wants the question).
  await context.addInitScript(
    ({ lang, askConsent, showTours, tours }) => {
      // Frames without storage of their own (an embedded PDF view) are left alone.
      try {
        if (!window.localStorage) return;
      } catch {
        return;
      }
      if (!window.localStorage.getItem('tolvarin.locale')) window.localStorage.setItem('tolvarin.locale', lang);
      if (!window.localStorage.getItem('tolvarin.telemetry.consent') && !window.sessionStorage.getItem(askConsent)) {
        window.localStorage.setItem('tolvarin.telemetry.consent', 'denied');
      }
      if (!window.sessionStorage.getItem(showTours)) {
        for (const id of tours) window.localStorage.setItem(`tolvarin:tour:${id}:done`, '1');
      }
    },
    { lang: language, askConsent: ASK_CONSENT, showTours: SHOW_TOURS, tours: TOUR_IDS },
  );
  const page = await context.newPage();
  // The onboarding wizard opens after the first unlock of every new
  // database; journeys about something else find it completed, as a
  // practitioner who went through it would.
  if (!onboarding) {
    await page.route('**/ipc/get_onboarding_status', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"value":true}' }),
    );
  }
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  await page.goto(address, { waitUntil: 'domcontentloaded' });
  return {
    page,
    problems,
    async close() {
      await context.close();
    },
  };
}

// ---- accessibility -------------------------------------------------------

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
// Colour contrast follows the visual tokens of the design: it is counted and
// reported, never a failure here.
const REPORTED_ONLY = new Set(['color-contrast']);
// Measuring it is about half of axe-core's work, for a report that only a
// review of the screens reads: it is measured when pictures are taken.
const CONTRAST = Boolean(SHOTS) || process.env.TOLVARIN_E2E_CONTRAST === '1';
const FAILING_IMPACTS = new Set(['serious', 'critical']);

// Every violation seen, by rule: its impact, how many elements, on how many
// screens, and for contrast the lowest ratio met.
const a11y = { screens: 0, ms: 0, rules: new Map() };

// Checks the page as it stands with axe-core (evaluated through the
// debugging protocol, so the page's content-security policy stays as it is).
// Gives the serious or critical violations that fail the journey.
async function checkAccessibility(page, where) {
  const started = Date.now();
  // Given as an expression, the script runs through the debugging protocol,
  // where the page's policy against evaluating text does not apply.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async (contrast) => {
    const result = await window.axe.run(document, { resultTypes: ['violations'], rules: { 'color-contrast': { enabled: contrast } } });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => {
        const contrast = n.any?.find((c) => c.id === 'color-contrast')?.data;
        const element = typeof n.target[0] === 'string' ? document.querySelector(n.target[0]) : null;
        return {
          target: n.target.join(' '),
          ratio: contrast?.contrastRatio ?? null,
          // The colours, for contrast: which pair of tokens falls short.
          pair: contrast ? `${contrast.fgColor} on ${contrast.bgColor}` : null,
          // Dimmed on purpose under an open dialog's backdrop.
          behind: Boolean(element?.closest('[aria-hidden="true"], [inert]')),
        };
      }),
    }));
  }, CONTRAST);
  a11y.screens += 1;
  a11y.ms += Date.now() - started;
  const failing = [];
  for (const v of violations) {
    const seen = a11y.rules.get(v.id) ?? { impact: v.impact, help: v.help, nodes: 0, behind: 0, screens: new Set(), minRatio: Infinity, pairs: new Map() };
    seen.nodes += v.nodes.length;
    seen.screens.add(where);
    for (const node of v.nodes) {
      if (node.behind) {
        seen.behind += 1;
        continue;
      }
      if (typeof node.ratio === 'number') seen.minRatio = Math.min(seen.minRatio, node.ratio);
      if (node.pair) {
        const pair = seen.pairs.get(node.pair) ?? { count: 0, ratio: node.ratio, first: `${where}: ${node.target}` };
        pair.count += 1;
        seen.pairs.set(node.pair, pair);
      }
    }
    a11y.rules.set(v.id, seen);
    if (FAILING_IMPACTS.has(v.impact) && !REPORTED_ONLY.has(v.id)) {
      failing.push(`${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target).slice(0, 3).join(', ')}`);
    }
  }
  return failing;
}

function accessibilitySummary() {
  const lines = [`accessibility: ${a11y.screens} screens checked with axe-core (${(a11y.ms / 1000).toFixed(1)} s in all)`];
  if (!CONTRAST) lines.push('  contrast not measured (TOLVARIN_E2E_CONTRAST=1 or TOLVARIN_E2E_SHOTS measure it)');
  const rules = [...a11y.rules.entries()].sort(([a], [b]) => a.localeCompare(b));
  if (rules.length === 0) lines.push('  no violation');
  for (const [id, seen] of rules) {
    const ratio = Number.isFinite(seen.minRatio) ? `, lowest contrast in view ${seen.minRatio.toFixed(2)}:1` : '';
    const behind = seen.behind > 0 ? ` (${seen.behind} of them dimmed under an open dialog)` : '';
    lines.push(`  ${id} (${seen.impact}): ${seen.nodes} elements on ${seen.screens.size} screens${behind}${ratio}`);
    if (!REPORTED_ONLY.has(id)) for (const where of [...seen.screens].slice(0, 3)) lines.push(`    at ${where}`);
    const pairs = [...seen.pairs.entries()].sort(([, a], [, b]) => b.count - a.count).slice(0, 8);
    for (const [pair, { count, ratio: r }] of pairs) lines.push(`    ${count} × ${pair} (${r}:1)`);
    // The lowest pairs also when they are rare, with where each was first met.
    const lowest = [...seen.pairs.entries()].sort(([, a], [, b]) => a.ratio - b.ratio).slice(0, 3);
    for (const [pair, { count, ratio: r, first }] of lowest) lines.push(`    lowest: ${count} × ${pair} (${r}:1), first at ${first}`);
  }
  return lines.join('\n');
}

// ---- screens seen ----------------------------------------------------------

// What a journey does at each screen it looks at: the accessibility check
// (a serious violation fails the journey at once), and with
// TOLVARIN_E2E_SHOTS the screenshots at the journey's width and at 800 px.
function screenRecorder(page, journey, language) {
  let index = 0;
  return async (name) => {
    index += 1;
    const where = `[${language}] ${journey} #${index} ${name}`;
    const failing = await checkAccessibility(page, where);
    if (failing.length > 0) fail(`accessibility at ${name}:\n${failing.join('\n')}`);
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    const viewport = page.viewportSize();
    const widths = viewport.width > NARROW_WIDTH ? [viewport.width, NARROW_WIDTH] : [viewport.width];
    for (const width of widths) {
      if (width !== page.viewportSize().width) await page.setViewportSize({ width, height: viewport.height });
      // Let transitions and fonts settle so the picture shows the resting screen.
      await page.evaluate(() => document.fonts.ready);
      await page.waitForTimeout(350);
      const file = path.join(SHOTS, `${language}-${journey}-${String(index).padStart(2, '0')}-${name}-${width}.png`);
      await page.screenshot({ path: file });
      if (width !== viewport.width) {
        const narrow = await checkAccessibility(page, `${where} at ${width} px`);
        if (narrow.length > 0) fail(`accessibility at ${name}, ${width} px:\n${narrow.join('\n')}`);
      }
    }
    if (page.viewportSize().width !== viewport.width) {
      await page.setViewportSize(viewport);
      await page.waitForTimeout(100);
    }
  };
}

// ---- steps shared by the journeys -----------------------------------------

// Asks `read` again until `holds` accepts its answer; fails with `what` and
// the last answer once the journeys' time limit has passed. For what the
// page saves in the background, after it has already shown the change.
export async function eventually(read, holds, what) {
  const deadline = Date.now() + TIMEOUT_MS;
  let last = await read();
  while (!holds(last)) {
    if (Date.now() > deadline) fail(`${what}: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 200));
    last = await read();
  }
  return last;
}

export async function expectVisible(locator, what, timeout = undefined) {
  try {
    await locator.first().waitFor({ state: 'visible', timeout });
  } catch {
    fail(`not shown: ${what}`);
  }
}

// The first-run create form. A first run whose account already keeps a cloud
// backup (a practice made earlier in the journey, then reset) is first offered
// to restore it: the practitioner starts afresh.
export async function toCreateForm(page, T) {
  const create = page.getByRole('heading', { name: T.createTitle });
  const startFresh = page.getByRole('button', { name: T.startFresh, exact: true });
  await expectVisible(create.or(startFresh), 'the create form');
  if (await startFresh.isVisible()) await startFresh.click();
  await expectVisible(create, 'the create form');
}

export async function createMasterPassword(page, T, shots) {
  await toCreateForm(page, T);
  await shots?.('create-empty');
  await page.getByLabel(T.masterPassword, { exact: true }).fill(PASSWORD);
  await page.getByLabel(T.confirmPassword, { exact: true }).fill(PASSWORD);
  await shots?.('create-filled');
  await page.getByRole('button', { name: T.create, exact: true }).click();
  await expectUnlocked(page, T);
}

export async function expectUnlocked(page, T) {
  // Unlocking derives the key with a deliberately memory-hard function and then starts the
  // session's workers: on a loaded machine this step alone can outlast an ordinary wait.
  await expectVisible(page.getByRole('navigation', { name: T.mainMenu }), 'the unlocked shell', 3 * TIMEOUT_MS);
  await page.getByRole('dialog').waitFor({ state: 'detached' });
}

export async function unlockWith(page, T, password) {
  await expectVisible(page.getByRole('heading', { name: T.unlockTitle }), 'the unlock form');
  await page.getByLabel(T.masterPassword, { exact: true }).fill(password);
  await page.getByRole('button', { name: T.unlock, exact: true }).click();
}

// Opens the page again on the unlocked core, as a new window would: what a
// journey wrote through the core behind the page's back is read afresh. The
// page's cache serves a list for 30 s without asking again, and the dashboard
// reads the tariffs as soon as the database is unlocked.
export async function reopen(page, T) {
  await page.reload();
  await unlockWith(page, T, PASSWORD);
  await expectUnlocked(page, T);
}

// Moves the focus with the Tab key (Shift+Tab with `backwards`) until
// `target` has it, as a practitioner without a mouse does.
export async function tabTo(page, target, { backwards = false, most = 150 } = {}) {
  const handle = await target.first().elementHandle();
  for (let presses = 0; presses < most; presses += 1) {
    if (await handle.evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press(backwards ? 'Shift+Tab' : 'Tab');
  }
  fail(`the Tab key never reached ${await handle.evaluate((el) => el.outerHTML.slice(0, 120))}`);
}

// The focus is on `target` (given back to it by a dialog that closed).
export async function expectFocusOn(page, target, what) {
  const handle = await target.first().elementHandle();
  const deadline = Date.now() + 2000;
  while (!(await handle.evaluate((el) => el === document.activeElement))) {
    if (Date.now() > deadline) {
      const focused = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing');
      fail(`the focus is not on ${what} but on ${focused}`);
    }
    await page.waitForTimeout(50);
  }
}

// Closes an open dialog with Escape as a practitioner does once it is there:
// the dialog listens for the key from the moment it has taken the focus, so a
// key pressed on a loaded machine between its drawing and that moment would
// be lost.
export async function escapeDialog(page, dialog, what) {
  const handle = await dialog.first().elementHandle();
  const deadline = Date.now() + TIMEOUT_MS;
  while (!(await handle.evaluate((el) => el.contains(document.activeElement)))) {
    if (Date.now() > deadline) fail(`${what} never took the focus`);
    await page.waitForTimeout(50);
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
}

// Opens the page again as the desktop window runs it: the web view's message
// channel in place of the browser tab's loopback calls (carried to the same
// server, events included), so that what needs the host's own file and
// folder pickers is offered. The journey answers each picker itself.
export async function asDesktopWindow(page) {
  await page.addInitScript(() => {
    const token = () => document.querySelector('meta[name="tolvarin-token"]')?.content ?? '';
    const carried = new Set();
    let source = null;
    window.webkit = {
      messageHandlers: {
        ipc: {
          async postMessage(text) {
            const { command, payload } = JSON.parse(text);
            if (command === 'plugin:event|listen' && !carried.has(payload.event)) {
              carried.add(payload.event);
              source ??= new EventSource(`/events?token=${encodeURIComponent(token())}`);
              source.addEventListener(payload.event, (m) => window.__shellEmit?.(payload.event, m.data === '' ? null : JSON.parse(m.data)));
            }
            const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
              method: 'POST',
              headers: { 'Content-Type': 'application/json', 'X-Tolvarin-Token': token() },
              body: JSON.stringify(payload ?? {}),
            });
            return response.text();
          },
        },
      },
    };
  });
  await page.reload();
}

export async function lock(page, T) {
  await page.getByRole('button', { name: T.accountMenu }).click();
  await page.getByRole('menuitem', { name: T.lock }).click();
  await expectVisible(page.getByRole('heading', { name: T.unlockTitle }), 'the gate after locking');
}

export async function openSettingsTab(page, T, tab) {
  await page.getByRole('button', { name: T.accountMenu }).click();
  await page.getByRole('menuitem', { name: T.settings }).click();
  await expectVisible(page.getByRole('heading', { name: T.settings, level: 1 }), 'the settings screen');
  await page.getByRole('tab', { name: tab, exact: true }).click();
  await expectVisible(page.getByRole('tab', { name: tab, exact: true, selected: true }), `the ${tab} tab`);
}

// Fills the tariff form's amount the way a practitioner types it.
async function typeAmount(dialog, T, text) {
  const field = dialog.getByLabel(T.amount, { exact: true });
  await field.click();
  await field.fill(text);
}

async function saveTariffForm(dialog, T) {
  await dialog.getByRole('button', { name: T.saveTariff, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}

const tariffCard = (page, label) => page.getByTestId('tariffs-page').getByRole('article', { name: label, exact: true });

// ---- journeys -------------------------------------------------------------

const journeys = {
  async 'first run creates the master password and opens the shell'(page, T, shots) {
    // At 1280 × 800 the whole form is in view, its button included.
    await toCreateForm(page, T);
    const create = page.getByRole('button', { name: T.create, exact: true });
    await create.evaluate((el) => Promise.all(el.closest('[role="dialog"]').getAnimations().map((a) => a.finished.catch(() => {}))));
    const button = await create.boundingBox();
    const body = await page.locator('.modal__body').filter({ has: create }).boundingBox();
    const fold = Math.min(body.y + body.height, page.viewportSize().height);
    if (button.y + button.height > fold) fail(`the create button ends at ${button.y + button.height} px, below the fold at ${fold} px`);
    // A confirmation that differs is the confirmation's fault alone.
    const first = page.getByLabel(T.masterPassword, { exact: true });
    const second = page.getByLabel(T.confirmPassword, { exact: true });
    await first.fill(PASSWORD);
    await second.fill(`${PASSWORD}!`);
    await create.click();
    const mismatch = page.getByRole('alert').filter({ hasText: T.mismatch });
    await expectVisible(mismatch, 'the mismatch refusal');
    if ((await first.getAttribute('aria-invalid')) === 'true') fail('a mismatch marks the first password invalid');
    if ((await second.getAttribute('aria-invalid')) !== 'true' || (await second.getAttribute('aria-describedby')) !== (await mismatch.getAttribute('id'))) {
      fail('the mismatch is not tied to the confirmation');
    }
    await createMasterPassword(page, T, shots);
    // The sidebar's foot names the version once.
    const foot = (await page.locator('.sidebar__version').innerText()).split(/\s+/);
    if (new Set(foot).size !== foot.length) fail(`the sidebar's foot repeats itself: ${foot.join(' ')}`);
    await expectVisible(page.getByText(T.banner), 'the recovery-code banner');
    // The banner stays under the top bar while the screen scrolls below it,
    // and covers none of the screen.
    await page.setViewportSize({ width: 1280, height: 500 });
    const scroll = await page.evaluate(() => {
      const main = document.querySelector('main.content');
      const bar = document.querySelector('header.topbar').getBoundingClientRect();
      const banner = document.querySelector('.recovery-banner');
      const before = banner.getBoundingClientRect();
      main.scrollTop = 120;
      const after = banner.getBoundingClientRect().top;
      const scrolled = main.scrollTop;
      main.scrollTop = 0;
      return { scrolled, bar: bar.bottom, before: before.top, bottom: before.bottom, after, screen: main.getBoundingClientRect().top };
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    if (scroll.scrolled === 0) fail('the dashboard does not scroll in a window 500 px high');
    if (scroll.after !== scroll.before) fail(`the recovery banner moved with the screen, from ${scroll.before} to ${scroll.after} px`);
    if (scroll.before < scroll.bar - 0.5) fail('the recovery banner is under the top bar');
    if (scroll.screen < scroll.bottom - 0.5) fail('the screen starts under the recovery banner');
    await expectVisible(page.getByRole('heading', { name: `${T.welcome} Claire Martin`, exact: true }), 'the dashboard greeting');
    await shots('unlocked-shell');
    await page.getByRole('button', { name: T.accountMenu }).click();
    await expectVisible(page.getByRole('menuitem', { name: T.lock }), 'the user menu');
    await shots('user-menu');
    await page.keyboard.press('Escape');
  },

  async 'lock, a wrong password, then unlock'(page, T, shots) {
    await expectVisible(page.getByLabel(T.masterPassword, { exact: true }), 'the start gate');
    // The dashboard behind the gate waits for the unlock with its placeholders.
    await page.locator('.app--locked .skeleton').first().waitFor({ state: 'attached' });
    await expectNothingMovesBehindTheLock(page);
    await createMasterPassword(page, T);
    await lock(page, T);
    await expectNothingMovesBehindTheLock(page);
    await shots('unlock-empty');
    await unlockWith(page, T, 'not-the-password-at-all');
    const wrong = page.getByRole('alert').filter({ hasText: T.wrongPassword });
    await expectVisible(wrong, 'the wrong-password message');
    const field = page.getByLabel(T.masterPassword, { exact: true });
    if ((await field.inputValue()) !== '') fail('the password field kept a wrong password');
    // The field marked invalid names the message that says why.
    const describedBy = ((await field.getAttribute('aria-describedby')) ?? '').split(' ');
    if ((await field.getAttribute('aria-invalid')) !== 'true' || !describedBy.includes(await wrong.getAttribute('id'))) {
      fail('the wrong-password message is not tied to the field');
    }
    await shots('unlock-wrong-password');
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
  },

  async 'a recovery code opens the database and forces a new password'(page, T, shots) {
    await createMasterPassword(page, T);
    await page.getByRole('button', { name: T.bannerCta }).click();
    await expectVisible(page.getByRole('tab', { name: T.securityTab, selected: true }), 'the security tab');
    await shots('security-no-code');
    await page.getByRole('button', { name: T.generate }).click();
    await page.getByPlaceholder(T.passwordPlaceholder, { exact: true }).fill(PASSWORD);
    await shots('security-password-prompt');
    await page.getByRole('button', { name: T.confirm, exact: true }).click();
    const codeBox = page.getByTestId('recovery-code');
    await expectVisible(codeBox, 'the new recovery code');
    const code = (await codeBox.innerText()).trim();
    if (!/^[0-9A-Z]{5}(-[0-9A-Z]{5}){4}-[0-9A-Z]$/.test(code)) fail(`the recovery code has an unexpected form: ${code}`);
    await shots('recovery-code-dialog');
    await page.getByLabel(T.acknowledge).check();
    // The footer button (the corner control shares its accessible name).
    await page.getByRole('dialog').getByRole('button', { name: T.close, exact: true }).filter({ hasText: T.close }).click();
    await expectVisible(page.getByText(T.activeCode), 'the active-code line');
    if (await page.getByText(T.banner).isVisible()) fail('the recovery banner stayed after generating a code');
    await shots('security-active-code');

    await lock(page, T);
    // A wrong password is said under its field, above the way to recovery.
    await unlockWith(page, T, 'pas-le-bon-mot-de-passe');
    const wrong = page.getByRole('alert').filter({ hasText: T.wrongPassword });
    await expectVisible(wrong, 'the wrong-password message');
    const [said, field, forgot] = await Promise.all(
      [wrong, page.getByLabel(T.masterPassword, { exact: true }), page.getByRole('button', { name: T.forgot })].map((l) => l.boundingBox()),
    );
    if (!(said.y >= field.y + field.height && said.y + said.height <= forgot.y)) fail('the wrong-password message is not between its field and the recovery link');
    await shots('unlock-wrong-with-recovery');
    await page.getByRole('button', { name: T.forgot }).click();
    const codeField = page.getByPlaceholder('XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-X');
    await codeField.fill('ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-Z');
    await page.getByRole('button', { name: T.recover }).click();
    await expectVisible(page.getByText(T.invalidCode), 'the invalid-code toast');
    // Typed in lower case with blanks: the field rewrites it.
    await codeField.fill(code.toLowerCase().replaceAll('-', ' '));
    if ((await codeField.inputValue()) !== code) fail('the recovery code field did not normalise the typed code');
    await shots('recovery-code-entry');
    await page.getByRole('button', { name: T.recover }).click();
    const newField = page.getByLabel(T.newPassword, { exact: true });
    await expectVisible(newField, 'the forced new password');
    await newField.fill(THIRD_PASSWORD);
    await page.getByLabel(T.confirmPassword, { exact: true }).fill(THIRD_PASSWORD);
    await shots('recovery-new-password');
    await page.getByRole('button', { name: T.setPassword }).click();
    await expectUnlocked(page, T);
    // The code was used up: the banner asks for a new one.
    await expectVisible(page.getByText(T.banner), 'the recovery banner after a recovery');

    await lock(page, T);
    await unlockWith(page, T, PASSWORD);
    await expectVisible(page.getByText(T.wrongPassword), 'the old password refused');
    await unlockWith(page, T, THIRD_PASSWORD);
    await expectUnlocked(page, T);
  },

  async 'change the master password'(page, T, shots) {
    await createMasterPassword(page, T);
    await page.getByRole('button', { name: T.accountMenu }).click();
    await page.getByRole('menuitem', { name: T.changePassword }).click();
    const dialog = page.getByRole('dialog');
    await expectVisible(dialog, 'the master-password dialog');
    await dialog.getByLabel(T.currentPassword, { exact: true }).fill('wrong-current-password');
    await dialog.getByLabel(T.newPassword, { exact: true }).fill(SECOND_PASSWORD);
    await dialog.getByLabel(T.confirmNew, { exact: true }).fill(SECOND_PASSWORD);
    await dialog.getByRole('button', { name: T.save, exact: true }).click();
    await expectVisible(dialog.getByText(T.invalidCurrent), 'the wrong-current-password message');
    await shots('change-password-wrong-current');
    await dialog.getByLabel(T.currentPassword, { exact: true }).fill(PASSWORD);
    await dialog.getByRole('button', { name: T.save, exact: true }).click();
    await expectVisible(page.getByText(T.changed), 'the password-changed toast');
    await dialog.waitFor({ state: 'detached' });

    await lock(page, T);
    await unlockWith(page, T, PASSWORD);
    await expectVisible(page.getByText(T.wrongPassword), 'the old password refused');
    await unlockWith(page, T, SECOND_PASSWORD);
    await expectUnlocked(page, T);
  },

  async 'switch the language and see the texts change'(page, T, shots, language) {
    const other = language === 'fr' ? 'en' : 'fr';
    const O = TEXTS[other];
    await createMasterPassword(page, T);
    await page.getByRole('navigation', { name: T.mainMenu }).waitFor();
    await page.getByRole('button', { name: T.accountMenu }).click();
    await page.getByRole('menuitem', { name: T.settings }).click();
    await expectVisible(page.getByRole('heading', { name: T.settings, level: 1 }), 'the settings screen');
    await shots('settings-general');
    await page.getByRole('radio', { name: T.otherLanguage }).click();
    await expectVisible(page.getByRole('heading', { name: O.settings, level: 1 }), 'the settings title in the other language');
    await expectVisible(page.getByRole('navigation', { name: O.mainMenu }).getByRole('link', { name: O.dashboard }), 'the sidebar in the other language');
    await shots('settings-switched');
    // The choice survives a reload; the gate speaks the chosen language.
    await page.reload();
    await expectVisible(page.getByRole('heading', { name: O.unlockTitle }), 'the gate in the chosen language');
    await unlockWith(page, O, PASSWORD);
    await expectUnlocked(page, O);
  },

  async 'tariffs: create, edit, clone and delete a tariff, with its price history'(page, T, shots) {
    await createMasterPassword(page, T);
    await openSettingsTab(page, T, T.tariffsTab);
    const panel = page.getByTestId('tariffs-page');
    await expectVisible(tariffCard(page, T.seededLabel), 'the seeded cancellation tariff');
    await shots('tariffs-seeded');

    await panel.getByRole('button', { name: T.createTariff }).first().click();
    let dialog = page.getByRole('dialog', { name: T.createTariff });
    await expectVisible(dialog, 'the create form');
    await shots('tariff-form-new');
    await dialog.getByLabel(T.tariffLabel, { exact: true }).fill('Séance individuelle');
    await dialog.getByLabel(T.invoiceLabel).fill('Consultation de psychologie');
    await typeAmount(dialog, T, '1000.01');
    await expectVisible(dialog.getByText(T.maxAmount), 'the max-amount message');
    await shots('tariff-form-max-amount');
    await typeAmount(dialog, T, '60');
    await dialog.getByLabel(T.defaultTariff).check();
    await saveTariffForm(dialog, T);
    let card = tariffCard(page, 'Séance individuelle');
    await expectVisible(card.getByText(T.money('60.00')), 'the new tariff and its amount');
    await shots('tariffs-created');

    await card.getByRole('button', { name: T.edit, exact: true }).click();
    dialog = page.getByRole('dialog', { name: T.editTariff });
    await expectVisible(dialog, 'the edit form');
    if ((await dialog.getByLabel(T.tariffLabel, { exact: true }).inputValue()) !== 'Séance individuelle') {
      fail('the edit form did not show the label');
    }
    await typeAmount(dialog, T, '65');
    await shots('tariff-form-edit');
    await saveTariffForm(dialog, T);
    await expectVisible(card.getByText(T.money('65.00')), 'the changed amount');
    if (await page.getByRole('dialog', { name: T.applyTitle }).isVisible()) fail('an offer opened without open sessions');

    await card.getByRole('button', { name: T.history, exact: true }).click();
    dialog = page.getByRole('dialog', { name: T.historyTitle });
    const rows = dialog.getByRole('listitem');
    await expectVisible(rows.nth(1), 'two history rows');
    const amounts = await rows.allInnerTexts();
    if (amounts.length !== 2 || !amounts[0].includes(T.money('65.00')) || !amounts[1].includes(T.money('60.00'))) {
      fail(`unexpected price history: ${JSON.stringify(amounts)}`);
    }
    await shots('tariff-history');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await card.getByRole('button', { name: T.clone, exact: true }).click();
    dialog = page.getByRole('dialog', { name: T.createTariff });
    const cloneLabel = `Séance individuelle ${T.cloneSuffix}`;
    if ((await dialog.getByLabel(T.tariffLabel, { exact: true }).inputValue()) !== cloneLabel) fail('the clone label');
    if (await dialog.getByLabel(T.defaultTariff).isChecked()) fail('a clone must not be the default');
    await saveTariffForm(dialog, T);
    const clone = tariffCard(page, cloneLabel);
    await expectVisible(clone.getByText(T.money('65.00')), 'the clone');

    await clone.getByRole('button', { name: T.deleteAction, exact: true }).click();
    dialog = page.getByRole('dialog', { name: T.deleteTitle });
    await expectVisible(dialog.getByText(cloneLabel, { exact: false }), 'the named delete confirmation');
    await shots('tariff-delete-confirm');
    await dialog.getByRole('button', { name: T.deleteAction, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await clone.waitFor({ state: 'detached' });

    // The same label and amount again: refused, the form stays open.
    await panel.getByRole('button', { name: T.createTariff }).first().click();
    dialog = page.getByRole('dialog', { name: T.createTariff });
    await dialog.getByLabel(T.tariffLabel, { exact: true }).fill('Séance individuelle');
    await typeAmount(dialog, T, '65');
    await dialog.getByRole('button', { name: T.saveTariff, exact: true }).click();
    await expectVisible(dialog.getByText(T.duplicate), 'the duplicate refusal');
    await shots('tariff-form-duplicate');
    await dialog.getByRole('button', { name: T.cancel, exact: true }).click();
    const discard = page.getByRole('dialog', { name: T.discardTitle });
    await discard.getByRole('button', { name: T.discard, exact: true }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    const labels = await page.getByTestId('tariffs-page').getByRole('article').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')));
    if (JSON.stringify(labels) !== JSON.stringify(['Séance individuelle', T.seededLabel])) fail(`unexpected cards: ${labels}`);
  },

  async 'tariffs: a new amount is carried over to the open sessions'(page, T, shots, _language, core) {
    await createMasterPassword(page, T);
    const tariff = await core.call('create_tariff', { input: { ...PRACTICE_TARIFF, label: 'Séance de suivi' } });
    const patient = await core.call('create_patient', { input: { first_name: 'Anne', last_name: 'Martin', mutuelle_sessions: 0 } });
    const sessions = [];
    for (const [day, motive] of [['06', 'new_patient'], ['13', 'follow_up'], ['20', 'follow_up']]) {
      const session = await core.call('create_session', {
        input: {
          patient_id: patient.id,
          date_start: `2025-01-${day}T10:00`,
          duration_min: 50,
          modality: 'in_person',
          motive,
          status: 'completed',
          payment_status: 'unpaid',
          tariff_id: tariff.id,
          payment_method: null,
        },
      });
      sessions.push(session.id);
    }

    await openSettingsTab(page, T, T.tariffsTab);
    const card = tariffCard(page, 'Séance de suivi');
    await expectVisible(card.getByText(T.inUse), 'the in-use note');
    if (await card.getByRole('button', { name: T.deleteAction, exact: true }).count()) fail('a used tariff offers deletion');
    await shots('tariffs-in-use');
    await card.getByRole('button', { name: T.edit, exact: true }).click();
    const dialog = page.getByRole('dialog', { name: T.editTariff });
    if (!(await dialog.getByLabel(T.tariffLabel, { exact: true }).isDisabled())) fail('the label of a used tariff is editable');
    await typeAmount(dialog, T, '72.5');
    await saveTariffForm(dialog, T);
    const offer = page.getByRole('dialog', { name: T.applyTitle });
    await expectVisible(offer.getByText(T.applyCount, { exact: false }), 'the offer for three sessions');
    await shots('tariff-apply-offer');
    await offer.getByRole('button', { name: T.yes, exact: true }).click();
    await offer.waitFor({ state: 'detached' });
    await expectVisible(card.getByText(T.money('72.50')), 'the new amount');
    for (const id of sessions) {
      const session = await core.call('get_session', { id });
      if (session.tariff_amount_minor !== 7250) fail(`session ${id} kept ${session.tariff_amount_minor}`);
    }
  },

  async 'payment methods: add and delete labels'(page, T, shots, _language, core) {
    await createMasterPassword(page, T);
    await openSettingsTab(page, T, T.billingTab);
    const card = page.getByRole('region', { name: T.paymentMethods });
    await expectVisible(card.getByText(T.cash, { exact: true }), 'the default payment methods');
    await shots('payment-methods-defaults');
    const input = card.getByLabel(T.addMethod);
    await input.fill('  Lydia ');
    await input.press('Enter');
    await expectVisible(page.getByText(T.methodsSaved).first(), 'the saved toast');
    await expectVisible(card.getByText('Lydia', { exact: true }), 'the added label');
    await input.fill('lydia');
    await card.getByRole('button', { name: T.add, exact: true }).click();
    await card.getByRole('button', { name: `${T.deleteAction} Chèque`, exact: true }).click();
    await card.getByText('Chèque', { exact: true }).waitFor({ state: 'detached' });
    await shots('payment-methods-edited');
    const stored = await core.call('get_payment_methods');
    if (JSON.stringify(stored) !== JSON.stringify(['Espèces', 'Carte bancaire', 'Virement', 'Lydia'])) {
      fail(`unexpected stored methods: ${JSON.stringify(stored)}`);
    }
  },

  ...patientJourneys,
  ...sessionJourneys,
  ...agendaJourneys,
  ...searchJourneys,
  ...conceptJourneys,
  ...accountJourneys({ createMasterPassword, expectUnlocked, eventually, TEXTS }),
  ...interfaceJourneys,
  ...updateJourneys,
  ...onboardingJourneys,
  ...settingsJourneys,
  ...billingJourneys,
  ...portalJourneys,
  ...activityJourneys,
  ...importJourneys,
  ...backupJourneys,
  ...emailJourneys,
};

// The journeys that look at what moves, and so run with the system's motion
// left as it is.
const IN_MOTION = new Set(['lock, a wrong password, then unlock']);

// Nothing behind the lock keeps moving: an endless animation there (a
// placeholder's pulse) has the blurred layout drawn again at every frame for
// as long as the practice stays locked.
async function expectNothingMovesBehindTheLock(page) {
  const moving = await page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations === Infinity)
      .filter((a) => a.effect?.target?.closest?.('.app--locked'))
      .map((a) => `${a.animationName} on ${a.effect.target.getAttribute('class')}`),
  );
  if (moving.length > 0) fail(`moving behind the lock: ${[...new Set(moving)].join(', ')}`);
}

// ---- runner ---------------------------------------------------------------

async function runJourney({ language, name, journey }, buildDir) {
  const T = TEXTS[language];
  const started = Date.now();
  const slug = name.split(' ').slice(0, 3).join('-').replace(/[^A-Za-z0-9-]/g, '');
  // Each journey has stand-ins of its own (the model hub serving the tiny
  // test model among them), so a journey's script never meets another's.
  const standins = buildDir ? await startStandins(buildDir) : null;
  const journeyEnv = { ...updateJourneyEnv[name], ...accountJourneyEnv[name], ...backupJourneyEnv(buildDir)[name] };
  const server = await startServer(buildDir, standins, journeyEnv).catch((error) => {
    standins?.stop();
    throw error;
  });
  const options = { onboarding: ONBOARDING_JOURNEYS.has(name), motion: IN_MOTION.has(name) };
  const browser = await openPage(server.address, language, options).catch(async (error) => {
    await server.stop();
    standins?.stop();
    throw error;
  });
  const report = { label: `[${language}] ${name}`, ok: false, seconds: 0, details: '' };
  try {
    if (!SIGNS_IN_ITSELF.has(name)) await signIn(browser.page, language);
    await journey(browser.page, T, screenRecorder(browser.page, slug, language), language, server);
    // A server that ended on purpose (an update) leaves the page's calls
    // and event stream failing behind it.
    // A journey may also expect console errors it provokes (a failed update
    // is logged as one).
    const expected = [...(server.expectedProblems ?? [])];
    if (server.endsOnPurpose) expected.push(/ERR_CONNECTION_REFUSED|Failed to fetch|Failed to load resource/);
    const problems = browser.problems.filter((p) => !expected.some((pattern) => pattern.test(p)));
    if (problems.length > 0) fail(problems.join('\n'));
    report.ok = true;
  } catch (error) {
    const lines = [String(error?.message ?? error)];
    if (SHOTS) {
      mkdirSync(SHOTS, { recursive: true });
      await browser.page.screenshot({ path: path.join(SHOTS, `${language}-${slug}-failure.png`) }).catch(() => {});
    }
    const log = server.stderr().trim();
    if (log) lines.push('server log:', ...log.split('\n').slice(-20).map((l) => `  ${l}`));
    report.details = lines.join('\n');
  } finally {
    await browser.close().catch(() => {});
    await server.stop();
    standins?.stop();
  }
  report.seconds = (Date.now() - started) / 1000;
  return report;
}

// A check that brings up what it needs itself.
async function runCheck({ language, name, run }) {
  const started = Date.now();
  const report = { label: `[${language}] ${name}`, ok: false, seconds: 0, details: '' };
  try {
    await run();
    report.ok = true;
  } catch (error) {
    report.details = String(error?.message ?? error);
  }
  report.seconds = (Date.now() - started) / 1000;
  return report;
}

async function main() {
  const buildDir = process.argv[2];
  if (!buildDir && !process.env.TOLVARIN_E2E_SERVER) fail('usage: node journeys.mjs <build dir>');
  const tasks = [];
  // The README's first command, once per language (one after the other), beside the journeys.
  if (buildDir && (!ONLY || FIRST_START.includes(ONLY))) tasks.push({ language: 'fr, en', name: FIRST_START, run: () => firstStart(buildDir) });
  for (const language of ['fr', 'en']) {
    for (const [name, journey] of Object.entries(journeys)) {
      if (!ONLY || name.includes(ONLY)) tasks.push({ language, name, journey });
    }
  }
  const started = Date.now();
  console.log(`${tasks.length} journeys, ${JOBS} at a time`);
  const failures = [];
  let done = 0;
  let next = 0;
  // Each worker takes the next journey when its own ends; a line is printed
  // as each journey ends, with the whole story of a failure under it.
  const worker = async () => {
    while (next < tasks.length) {
      const task = tasks[next];
      next += 1;
      let report;
      try {
        report = task.run ? await runCheck(task) : await runJourney(task, buildDir);
      } catch (error) {
        report = { label: `[${task.language}] ${task.name}`, ok: false, seconds: 0, details: String(error?.stack ?? error) };
      }
      done += 1;
      const head = `${report.ok ? 'ok  ' : 'FAIL'} ${String(done).padStart(3)}/${tasks.length} ${report.label} (${report.seconds.toFixed(1)} s)`;
      if (report.ok) console.log(head);
      else {
        failures.push(report.label);
        console.log(`${head}\n${report.details.split('\n').map((l) => `     ${l}`).join('\n')}`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(JOBS, tasks.length) }, worker));
  await closeBrowser();
  console.log(accessibilitySummary());
  const minutes = ((Date.now() - started) / 60000).toFixed(1);
  console.log(`${tasks.length - failures.length} passed, ${failures.length} failed in ${minutes} min`);
  for (const label of failures) console.log(`  failed: ${label}`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
