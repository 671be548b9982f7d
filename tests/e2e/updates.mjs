// Journeys of the update flow against the update-server stand-in: the
// check-for-updates button of the start gate, the start-up check, and each
// outcome (nothing newer, installed, declined, bad signature, broken
// download, server down). Packages are signed with Debian's minisign.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { expectVisible, fail } from './journeys.mjs';

const UPDATE_TEXTS = {
  fr: {
    check: 'Vérifier les mises à jour',
    noUpdate: 'Aucune mise à jour disponible.',
    downloading: 'Mise à jour disponible (0.3.3). Téléchargement...',
    available: 'Mise à jour disponible (0.3.3).',
    closing: 'Version 0.3.3 téléchargée\u202f: l’application se ferme pour l’installer.',
    install: 'Installer',
    later: 'Plus tard',
    failed: 'Échec de la mise à jour.',
  },
  en: {
    check: 'Check for updates',
    noUpdate: 'No update available.',
    downloading: 'Update available (0.3.3). Downloading...',
    available: 'Update available (0.3.3).',
    closing: 'Version 0.3.3 downloaded: the application closes to install it.',
    install: 'Install',
    later: 'Later',
    failed: 'Update failed.',
  },
};

function makeKey(folder) {
  mkdirSync(folder, { recursive: true });
  const secret = path.join(folder, 'release.key');
  const pub = path.join(folder, 'release.pub');
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', secret], { stdio: 'ignore' });
  return { secret, publicKey: readFileSync(pub).toString('base64') };
}

let runKey = null;
// The run's release key: every server under test trusts it.
export function releaseKey() {
  runKey ??= makeKey(mkdtempSync(path.join(tmpdir(), 'tolvarin-release-key-')));
  return runKey;
}

const TARGET = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64';

// Publishes `version` on the journey's update server: a small package signed
// with `key` (the run's key unless told otherwise).
function publish(standins, version, key = releaseKey()) {
  const dir = standins.updateDir;
  const content = path.join(dir, 'content');
  mkdirSync(content, { recursive: true });
  writeFileSync(path.join(content, 'tolvarin'), `program ${version}\n`, { mode: 0o755 });
  const archive = path.join(dir, 'tolvarin.tar.gz');
  execFileSync('tar', ['-czf', archive, '-C', content, '.']);
  execFileSync('minisign', ['-S', '-s', key.secret, '-m', archive, '-x', `${archive}.minisig`], { stdio: 'ignore' });
  const manifest = {
    version,
    notes: 'Corrections',
    pub_date: '2026-12-01T10:00:00Z',
    platforms: {
      [TARGET]: {
        url: `${standins.base('update')}/tolvarin-downloads/tolvarin.tar.gz`,
        signature: readFileSync(`${archive}.minisig`).toString('base64'),
      },
    },
  };
  writeFileSync(path.join(dir, 'latest.json'), JSON.stringify(manifest));
}

async function checkFromGate(page, U) {
  await page.getByRole('button', { name: U.check, exact: true }).click();
}

function staged(server) {
  return existsSync(path.join(server.installDir, '.tolvarin-update', 'ready'));
}

async function expectToast(page, text, what) {
  const toast = page.locator('[data-sonner-toast]').filter({ hasText: text });
  await expectVisible(toast, what);
  // The pointer over the toasts holds them while the screen is looked at
  // (told to the toast itself: the gate's dialog lies over the page).
  await toast.dispatchEvent('mouseover');
}

// The server ends once the update is staged.
async function expectInstalled(server) {
  server.endsOnPurpose = true;
  const code = await Promise.race([server.ended(), new Promise((resolve) => setTimeout(() => resolve('running'), 20_000))]);
  if (code !== 0) fail(`the program did not end for the update (exit: ${code})`);
  if (!staged(server)) fail('the update was not staged beside the program');
}

// What a failed check asked for by the practitioner writes to the console.
const FAILED_CHECK = /^console error: \[updater\] update check failed/;

const DECLINING = 'updates announced and declined when automatic updates are off, installed when accepted';

// Servers of these journeys are started with automatic updates off.
export const updateJourneyEnv = { [DECLINING]: { TOLVARIN_AUTO_UPDATE: '0' } };

export const updateJourneys = {
  async 'update check from the start gate finds no newer version, then the server out of reach'(page, T, shots, language, server) {
    const U = UPDATE_TEXTS[language];
    server.expectedProblems = [FAILED_CHECK];
    publish(server.standins, '0.3.2');
    await checkFromGate(page, U);
    await expectToast(page, U.noUpdate, 'the no-update toast');
    await shots('update-none');
    await server.standins.script('update', [{ status: 503, body: 'down', path: '/tolvarin-downloads/latest.json' }]);
    await checkFromGate(page, U);
    await expectToast(page, U.failed, 'the failure toast when the server is down');
    await shots('update-server-down');
  },

  async 'update with a bad signature or a broken download installs nothing'(page, T, shots, language, server) {
    const U = UPDATE_TEXTS[language];
    server.expectedProblems = [FAILED_CHECK];
    const otherKey = makeKey(path.join(server.home, 'other-key'));
    publish(server.standins, '0.3.3', otherKey);
    await checkFromGate(page, U);
    await expectToast(page, U.failed, 'the failure toast for a package signed by another key');
    await shots('update-bad-signature');
    if (staged(server)) fail('a package with a bad signature was staged');

    publish(server.standins, '0.3.3');
    await server.standins.script('update', [
      { status: 0, drop: true, drop_after: 20, path: '/tolvarin-downloads/tolvarin.tar.gz' },
    ]);
    await checkFromGate(page, U);
    await expectToast(page, U.failed, 'the failure toast for a broken download');
    await shots('update-truncated');
    if (staged(server)) fail('a broken download was staged');
  },

  async 'update available is downloaded and installed, and the program ends'(page, T, shots, language, server) {
    const U = UPDATE_TEXTS[language];
    publish(server.standins, '0.3.3');
    // Held long enough for the downloading state to be looked at.
    await server.standins.script('update', [{ status: 0, delay_ms: 6000, path: '/tolvarin-downloads/tolvarin.tar.gz' }]);
    await checkFromGate(page, U);
    await expectToast(page, U.downloading, 'the downloading toast');
    await shots('update-downloading');
    await expectInstalled(server);
    // The page outlives the program here: it says why the program went away.
    await expectToast(page, U.closing, 'the closing-to-install toast');
    await shots('update-closing');
  },

  async [DECLINING](page, T, shots, language, server) {
    const U = UPDATE_TEXTS[language];
    publish(server.standins, '0.3.3');
    // The start-up check of a new page load announces it.
    await page.reload();
    const announced = page.locator('[data-sonner-toast]').filter({ hasText: U.available });
    await expectVisible(announced, 'the announced update');
    await shots('update-announced');
    await announced.locator('button', { hasText: U.later }).click();
    await announced.waitFor({ state: 'detached' });
    await new Promise((resolve) => setTimeout(resolve, 500));
    if (staged(server) || server.exited) fail('a declined update was installed');

    await checkFromGate(page, U);
    const again = page.locator('[data-sonner-toast]').filter({ hasText: U.available });
    await expectVisible(again, 'the update announced from the button');
    await again.locator('button', { hasText: U.install }).click();
    await expectInstalled(server);
  },
};
