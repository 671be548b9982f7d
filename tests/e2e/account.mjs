// The practitioner's account in the journeys: the stand-ins program started
// beside each server (the account services the core is pointed at), the
// system browser the core hands addresses to, the one sign-in every journey
// goes through, and the journeys of the sign-in screen itself.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

export const PRACTITIONER = {
  email: 'claire.martin@cabinet-exemple.fr',
  password: 'Compte-Praticienne-2026',
  profile: {
    id: 'prac-claire-martin',
    first_name: 'Claire',
    last_name: 'Martin',
    email: 'claire.martin@cabinet-exemple.fr',
    rpps: '10101010101',
    siren: '123456789',
    phone: null,
    city: 'Lyon',
    cabinet: { label: 'Cabinet Martin', address_line1: '12 rue des Lilas', postcode: '69003', city: 'Lyon', country: 'FR' },
  },
};

// The texts of the sign-in dialog, per interface language.
export const ACCOUNT_TEXTS = {
  fr: {
    title: 'Connexion à votre compte',
    email: 'Adresse e-mail',
    password: 'Mot de passe',
    signIn: 'Se connecter',
    createAccount: 'Créer un compte',
    forgot: 'Mot de passe oublié\u202f?',
    browser: 'Problème de connexion\u202f? Utiliser le navigateur',
    invalidCredentials: 'Identifiants incorrects. Vérifiez votre email et votre mot de passe.',
    sessionExpired: 'Votre session a expiré. Merci de vous reconnecter.',
    showPassword: 'Afficher le mot de passe',
    hidePassword: 'Masquer le mot de passe',
    accountMenu: 'Ouvrir le menu du compte',
    noBrowser: "Aucun navigateur n'a pu être ouvert.",
    addressToOpen: 'Adresse à ouvrir',
  },
  en: {
    title: 'Sign in to your account',
    email: 'Email address',
    password: 'Password',
    signIn: 'Sign in',
    createAccount: 'Create an account',
    forgot: 'Forgot password?',
    browser: 'Having trouble? Sign in with browser',
    invalidCredentials: 'Incorrect credentials. Check your email and password.',
    sessionExpired: 'Session expired. Please sign in again.',
    showPassword: 'Show password',
    hidePassword: 'Hide password',
    accountMenu: 'Open the account menu',
    noBrowser: 'No browser could be opened.',
    addressToOpen: 'Address to open',
  },
};

function fail(message) {
  throw new Error(message);
}

// The file, in the practitioner's home, of the files the desktop was asked to open.
export const OPENED_FILES = 'opened.txt';

// A system browser and PDF viewer for the server: every address the core
// hands to the system lands in `browser.log`, every PDF in OPENED_FILES; the
// portal's sign-in page is walked as a browser would (the practitioner is
// signed in there) and the address it sends back, a `tolvarin://` link, is
// given to the program as the system would: by starting it with the link.
function installDesktopHandlers(home, program) {
  const bin = path.join(home, 'bin');
  const data = path.join(home, '.local', 'share', 'applications');
  const config = path.join(home, '.config');
  for (const dir of [bin, data, config]) mkdirSync(dir, { recursive: true });
  const script = path.join(bin, 'browser.mjs');
  writeFileSync(
    script,
    `import { appendFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
const url = process.argv[2] ?? '';
appendFileSync(${JSON.stringify(path.join(home, 'browser.log'))}, url + '\\n');
if (/\\/desktop\\?/.test(url)) {
  const answer = await fetch(url, { redirect: 'manual' });
  const back = answer.headers.get('location');
  if (back) spawnSync(${JSON.stringify(program)}, [back], { stdio: 'inherit' });
}
`,
  );
  const launcher = path.join(bin, 'browser');
  writeFileSync(launcher, `#!/bin/sh\nexec ${JSON.stringify(process.execPath)} ${JSON.stringify(script)} "$1"\n`);
  chmodSync(launcher, 0o755);
  writeFileSync(
    path.join(data, 'tolvarin-journey-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Journey browser\nExec=${launcher} %u\nNoDisplay=true\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n',
  );
  // The PDF viewer writes down each file it is asked to open, so journeys
  // can check what the program opened, and nothing opens on the machine.
  const viewer = path.join(bin, 'pdf-viewer');
  writeFileSync(viewer, `#!/bin/sh\nprintf '%s\\n' "$1" >> ${JSON.stringify(path.join(home, OPENED_FILES))}\n`);
  chmodSync(viewer, 0o755);
  writeFileSync(
    path.join(data, 'tolvarin-journey-viewer.desktop'),
    `[Desktop Entry]\nType=Application\nName=Journey viewer\nExec=${viewer} %u\nNoDisplay=true\nMimeType=application/pdf;\n`,
  );
  writeFileSync(
    path.join(config, 'mimeapps.list'),
    '[Default Applications]\napplication/pdf=tolvarin-journey-viewer.desktop\n' +
      ['http', 'https', 'mailto'].map((s) => `x-scheme-handler/${s}=tolvarin-journey-browser.desktop`).join('\n') +
      '\n',
  );
  return { config, log: path.join(home, 'browser.log') };
}

// Starts `tolvarin-standins` for one server and gives the environment that
// points the core at it, the stand-in's controls, and the system browser.
export async function startAccountStandins(buildDir, home, program) {
  const child = spawn(path.join(buildDir, 'tests', 'standins', 'tolvarin-standins'), [], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ports = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`the stand-ins ended (${code}) before naming their ports`)));
  });
  const base = `http://127.0.0.1:${ports.account}`;
  const post = async (route, body) => {
    const answer = await fetch(`${base}${route}`, { method: 'POST', body: JSON.stringify(body) });
    if (!answer.ok) fail(`the account stand-in refused ${route}`);
    return answer.json();
  };
  await post('/__standin/control/user', PRACTITIONER);
  const browser = installDesktopHandlers(home, program);
  // The program's single-instance socket, private to this server, so that a
  // link handed over reaches it and no other.
  const runtime = path.join(home, 'runtime');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  chmodSync(runtime, 0o700);
  return {
    base,
    backupBase: `http://127.0.0.1:${ports.backup}`,
    env: {
      API_BASE_URL: base,
      KEYCLOAK_BASE_URL: base,
      KEYCLOAK_REALM: 'tolvarin',
      PORTAL_BASE_URL: base,
      BACKUP_SERVICE_URL: `http://127.0.0.1:${ports.backup}`,
      XDG_CONFIG_HOME: browser.config,
      XDG_RUNTIME_DIR: runtime,
    },
    control: (name, body = {}) => post(`/__standin/control/${name}`, body),
    script: (replies) => post('/__standin/script', replies),
    async requests() {
      return (await fetch(`${base}/__standin/requests`)).json();
    },
    browserLog: () => (existsSync(browser.log) ? readFileSync(browser.log, 'utf8').split('\n').filter(Boolean) : []),
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
    },
  };
}

export async function expectShown(locator, what) {
  try {
    await locator.first().waitFor({ state: 'visible' });
  } catch {
    fail(`not shown: ${what}`);
  }
}

async function fillSignIn(page, A, password) {
  const dialog = page.getByRole('dialog', { name: A.title });
  await expectShown(dialog, 'the sign-in dialog');
  await dialog.getByLabel(A.email, { exact: true }).fill(PRACTITIONER.email);
  await dialog.getByLabel(A.password, { exact: true }).fill(password);
  await dialog.getByRole('button', { name: A.signIn, exact: true }).click();
  return dialog;
}

// The sign-in every journey starts with: the practitioner's e-mail and
// password in the account dialog, which then gives way to the application.
export async function signIn(page, language) {
  const dialog = await fillSignIn(page, ACCOUNT_TEXTS[language], PRACTITIONER.password);
  await dialog.waitFor({ state: 'detached' });
}

// The journey whose server finds no browser: the desktop's handlers are
// looked for in a folder that does not exist, the machine's own included.
const NO_BROWSER = 'account: with no browser, the account pages show their address to copy';
const NOWHERE = path.join(tmpdir(), `tolvarin-no-handlers-${process.pid}`);
export const accountJourneyEnv = {
  [NO_BROWSER]: { XDG_DATA_DIRS: NOWHERE, XDG_DATA_HOME: NOWHERE, XDG_CONFIG_HOME: NOWHERE },
};

// Journeys that start at the sign-in dialog themselves.
export const SIGNS_IN_ITSELF = new Set();

function own(journeys) {
  for (const name of Object.keys(journeys)) SIGNS_IN_ITSELF.add(name);
  return journeys;
}

export function accountJourneys({ createMasterPassword, expectUnlocked, eventually, TEXTS }) {
  return own({
    async 'account: sign in with a password, after a wrong one'(page, T, shots, language, server) {
      const A = ACCOUNT_TEXTS[language];
      await expectShown(page.getByRole('dialog', { name: A.title }), 'the sign-in dialog');
      await shots('signin-empty');
      const dialog = await fillSignIn(page, A, 'pas-le-bon-mot-de-passe');
      await expectShown(dialog.getByRole('alert').filter({ hasText: A.invalidCredentials }), 'the wrong-credentials message');
      if ((await dialog.getByLabel(A.password, { exact: true }).inputValue()) !== '') fail('the password stayed in its field');
      if ((await dialog.getByLabel(A.email, { exact: true }).inputValue()) !== PRACTITIONER.email) fail('the e-mail was lost');
      await shots('signin-wrong-password');
      await dialog.getByRole('button', { name: A.showPassword }).click();
      // Pressed, the toggle now says it hides the password again.
      await expectShown(dialog.getByRole('button', { name: A.hidePassword, exact: true, pressed: true }), 'the hide-password toggle');
      await dialog.getByLabel(A.password, { exact: true }).fill(PRACTITIONER.password);
      await shots('signin-password-shown');
      await dialog.getByRole('button', { name: A.signIn, exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
      // Then the database gate, and the practitioner's name in the user menu.
      await createMasterPassword(page, T);
      await expectShown(page.getByRole('button', { name: A.accountMenu }).getByText('Claire Martin'), 'the practitioner in the user menu');
      await expectShown(page.getByText(PRACTITIONER.email), 'the practitioner e-mail in the user menu');
      await shots('signed-in-user-menu');
      const grants = (await server.account.requests()).filter((r) => r.path === '/realms/tolvarin/protocol/openid-connect/token');
      if (grants.length !== 2) fail(`expected two password grants, saw ${grants.length}`);
    },

    async 'account: sign in in the browser, back through the deep link'(page, T, shots, language, server) {
      const A = ACCOUNT_TEXTS[language];
      const dialog = page.getByRole('dialog', { name: A.title });
      await expectShown(dialog, 'the sign-in dialog');
      // The portal's pages open in the browser (the server has no windows).
      await dialog.getByRole('button', { name: A.createAccount, exact: true }).click();
      await dialog.getByRole('button', { name: A.forgot, exact: true }).click();
      await dialog.getByRole('button', { name: A.browser, exact: true }).click();
      // The browser signs in on the portal and the link comes back to the
      // running program through a second start.
      await dialog.waitFor({ state: 'detached' });
      await expectShown(page.getByRole('heading', { name: T.createTitle }), 'the database gate after the browser sign-in');
      await shots('browser-signin-done');
      const opened = server.account.browserLog();
      const base = server.account.base;
      for (const [what, test] of [
        ['the registration page', (u) => u === `${base}/register`],
        ['the password page', (u) => u === `${base}/password/forgot`],
        ['the sign-in page', (u) => u.startsWith(`${base}/desktop?redirect_uri=tolvarin%3A%2F%2Fauth%2Fcallback&code_challenge=`)],
      ]) {
        if (!opened.some(test)) fail(`the browser never opened ${what}: ${JSON.stringify(opened)}`);
      }
      const exchanges = (await server.account.requests()).filter((r) => r.path === '/oauth/token');
      if (exchanges.length !== 1 || !exchanges[0].body.includes('code_verifier=')) fail('the code was not exchanged once with its verifier');
      await createMasterPassword(page, T);
    },

    async [NO_BROWSER](page, T, shots, language, server) {
      const A = ACCOUNT_TEXTS[language];
      const dialog = page.getByRole('dialog', { name: A.title });
      await expectShown(dialog, 'the sign-in dialog');
      const base = server.account.base;
      const address = dialog.getByLabel(A.addressToOpen, { exact: true });
      for (const [button, expected, shot] of [
        [A.createAccount, (u) => u === `${base}/register`, 'no-browser-register'],
        [A.forgot, (u) => u === `${base}/password/forgot`, 'no-browser-forgot'],
        [A.browser, (u) => u.startsWith(`${base}/desktop?redirect_uri=tolvarin%3A%2F%2Fauth%2Fcallback&`), 'no-browser-signin'],
      ]) {
        await dialog.getByRole('button', { name: button, exact: true }).click();
        await expectShown(dialog.getByRole('alert').filter({ hasText: A.noBrowser }), `the no-browser message after "${button}"`);
        await eventually(() => address.inputValue(), expected, `the address to open after "${button}"`);
        // The browser sign-in brings the dialog back after a waiting line:
        // its entrance ends before the screen is looked at (an animation
        // cancelled meanwhile, its element gone, has nothing left to wait for).
        await page.evaluate(() =>
          Promise.all(
            document
              .getAnimations()
              .filter((a) => a.effect?.getTiming().iterations !== Infinity)
              .map((a) => a.finished.catch(() => {})),
          ),
        );
        if (shot !== 'no-browser-forgot') await shots(shot);
      }
      // The field gives its whole text to whoever selects it.
      await address.focus();
      const selected = await address.evaluate((input) => input.value.slice(input.selectionStart, input.selectionEnd));
      if (selected !== (await address.inputValue())) fail(`only part of the address is selected: ${selected}`);
      if (server.account.browserLog().length !== 0) fail('a browser was started');
      // The password sign-in still works from here.
      await signIn(page, language);
      await createMasterPassword(page, T);
    },

    async 'account: a refused renewal asks to sign in again over the open practice'(page, T, shots, language, server) {
      const A = ACCOUNT_TEXTS[language];
      // Tokens that must be renewed at every use.
      await server.account.control('settings', { token_lifetime: 30 });
      await signIn(page, language);
      await createMasterPassword(page, T);
      // The account service no longer renews the login; the next request to
      // it (the profile, fetched again once its cache is gone) finds out.
      await server.account.control('revoke');
      rmSync(path.join(server.appdata, 'pro.tolvarin', 'practitioner.json'), { force: true });
      const profile = await server.call('get_practitioner_profile');
      if (profile !== null) fail('the profile was fetched with a refused login');
      const dialog = page.getByRole('dialog', { name: A.title });
      await expectShown(dialog.getByText(A.sessionExpired), 'the session-expired message');
      await shots('reauth-required');
      await signIn(page, language);
      // Back where the practitioner was: still unlocked.
      await expectUnlocked(page, T);
      await expectShown(page.getByText(TEXTS[language].banner), 'the open practice');
    },
  });
}
