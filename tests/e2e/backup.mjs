// End-to-end journeys of the backups: the backup tab of the settings (export
// now, the list, reveal, the schedule), the restore of a listed backup, and
// the restore of a backup file from the first-run gate. The loopback server
// has no native dialogs: the journeys answer the folder and file pickers as
// the practitioner would, by the path chosen.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  PASSWORD,
  asDesktopWindow,
  PRACTICE_TARIFF,
  createMasterPassword,
  eventually,
  expectUnlocked,
  expectVisible,
  fail,
  lock,
  openSettingsTab,
  toCreateForm,
  unlockWith,
} from './journeys.mjs';

const TEXTS = {
  fr: {
    tab: 'Sauvegarde',
    managed: 'Sur cet ordinateur',
    lastBackup: 'Dernière sauvegarde',
    exportButton: 'Exporter vers un dossier',
    exportDesktopOnly: "L'export vers un dossier se fait depuis l'application de bureau.",
    exporting: 'Export en cours…',
    exported: 'Sauvegarde enregistrée',
    portable: 'Sur un support externe',
    available: 'Disponible',
    reveal: 'Ouvrir le dossier',
    details: 'Voir les détails',
    detailsTitle: 'Détails de la sauvegarde',
    close: 'Fermer',
    autoLabel: 'Sauvegarder automatiquement sur cet ordinateur',
    frequency: 'Fréquence',
    saved: 'Préférences enregistrées',
    restoreRow: 'Restaurer cette sauvegarde',
    unlockBackup: 'Déverrouiller la sauvegarde',
    password: 'Mot de passe maître',
    restore: 'Restaurer',
    confirmTitle: 'Remplacer toute la base\u202f?',
    confirmRestore: 'Remplacer et restaurer',
    wrongPassword: 'Mot de passe incorrect.',
    lockedNotice: 'Le cabinet a été verrouillé par cette tentative.',
    unlockPractice: 'Déverrouiller le cabinet',
    ready: 'Votre cabinet est prêt',
    haveFile: "J'ai un fichier de sauvegarde",
    gateRestore: 'Restauration',
    cloudButton: 'Sauvegarder dans le cloud',
    cloudCreated: 'Copie envoyée dans le cloud',
    cloud: 'Dans le cloud',
    cloudTrust: 'Vos copies cloud sont chiffrées',
    welcome: 'Bienvenue sur ce nouvel appareil',
    cloudDetected: 'Sauvegarde cloud détectée',
    restoreCloud: 'Restaurer cette sauvegarde',
    leftovers: "Des fichiers du cabinet remplacé n'ont pas pu être supprimés.",
  },
  en: {
    tab: 'Backup',
    managed: 'On this computer',
    lastBackup: 'Last backup',
    exportButton: 'Export to a folder',
    exportDesktopOnly: 'Exporting to a folder is done from the desktop application.',
    exporting: 'Exporting…',
    exported: 'Backup saved',
    portable: 'On an external drive',
    available: 'Available',
    reveal: 'Open folder',
    details: 'View details',
    detailsTitle: 'Backup details',
    close: 'Close',
    autoLabel: 'Automatically back up on this computer',
    frequency: 'Frequency',
    saved: 'Preferences saved',
    restoreRow: 'Restore this backup',
    unlockBackup: 'Unlock the backup',
    password: 'Master password',
    restore: 'Restore',
    confirmTitle: 'Replace the entire database?',
    confirmRestore: 'Replace and restore',
    wrongPassword: 'Incorrect password.',
    lockedNotice: 'The practice was locked by this attempt.',
    unlockPractice: 'Unlock the practice',
    ready: 'Your practice is ready',
    haveFile: 'I have a backup file',
    gateRestore: 'Restore',
    cloudButton: 'Back up to the cloud',
    cloudCreated: 'Copy sent to the cloud',
    cloud: 'In the cloud',
    cloudTrust: 'Your cloud copies are encrypted',
    welcome: 'Welcome to this new device',
    cloudDetected: 'Cloud backup detected',
    restoreCloud: 'Restore this backup',
    leftovers: 'Some files of the replaced practice could not be deleted.',
  },
};

// The journey whose server may neither remove nor rename the files of one
// name, as if they were immutable (tests/support/preload/unremovable.cpp).
const UNREMOVABLE = 'backups: a restore that cannot remove an old invoice says where it was set aside';
const HELD_INVOICE = 'Facture-Ancienne.pdf';
export function backupJourneyEnv(buildDir) {
  if (!buildDir) return {};
  const shim = path.join(buildDir, 'tests', 'libtolvarin_unremovable.so');
  return { [UNREMOVABLE]: { LD_PRELOAD: shim, TOLVARIN_TEST_UNREMOVABLE: HELD_INVOICE } };
}

// An invoice file where the program files them, as it writes them.
function invoiceFile(home, month, name) {
  const folder = path.join(home, 'invoices', '2026', month);
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(folder, name), '%PDF-1.4\n%%EOF\n', { mode: 0o600 });
}

// Answers the next native picker with `chosen` and records what it was asked.
async function answerPicker(page, chosen) {
  const asked = [];
  await page.route('**/ipc/plugin%3Adialog%7Copen', async (route) => {
    asked.push(JSON.parse(route.request().postData() ?? '{}'));
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: chosen }) });
  });
  return asked;
}

// A screenshot at 800 px wide besides the usual 1280 px, with `focus` (when
// given) scrolled into view.
async function bothWidths(page, shots, name, focus) {
  for (const [width, suffix] of [
    [1280, ''],
    [800, '-800'],
  ]) {
    await page.setViewportSize({ width, height: 800 });
    if (focus) await focus.scrollIntoViewIfNeeded();
    await shots(`${name}${suffix}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

async function tariffLabels(core) {
  return (await core.call('list_tariffs')).map((tariff) => tariff.label).sort();
}

// Exports a backup from the open backup tab into `folder`, holding the
// export back a moment so that its progress shows.
async function exportNow(page, B, shots, folder) {
  mkdirSync(folder, { recursive: true });
  const asked = await answerPicker(page, folder);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/ipc/create_local_backup', async (route) => {
    await held;
    await route.continue();
  });
  await page.getByRole('button', { name: B.exportButton }).click();
  await expectVisible(page.getByRole('button', { name: B.exporting }), 'the export in progress');
  if (!(await page.getByRole('button', { name: B.exporting }).isDisabled())) fail('the export button stayed enabled');
  await page.getByRole('button', { name: B.exporting }).scrollIntoViewIfNeeded();
  await shots?.('backup-exporting');
  release();
  await expectVisible(page.getByText(B.exported), 'the export toast');
  if (asked.length !== 1 || asked[0].options?.directory !== true) fail(`unexpected folder picker: ${JSON.stringify(asked)}`);
  await page.unroute('**/ipc/plugin%3Adialog%7Copen');
  await page.unroute('**/ipc/create_local_backup');
}

async function restoreWithWrongPasswordFirst(page, B, dialog, shots) {
  await dialog.getByLabel(B.password, { exact: true }).fill('pas-le-bon-mot-de-passe');
  await dialog.getByRole('button', { name: B.restore, exact: true }).click();
  await expectVisible(page.getByRole('dialog', { name: B.confirmTitle }), 'the replacement confirmation');
  await shots('restore-confirm');
  await page.getByRole('button', { name: B.confirmRestore }).click();
  await expectVisible(dialog.getByRole('alert').filter({ hasText: B.wrongPassword }), 'the wrong-password message');
  if ((await dialog.getByLabel(B.password, { exact: true }).inputValue()) !== 'pas-le-bon-mot-de-passe') {
    fail('the password typed was not kept after the refusal');
  }
  await shots('restore-wrong-password');
  await dialog.getByLabel(B.password, { exact: true }).fill(PASSWORD);
  await dialog.getByRole('button', { name: B.restore, exact: true }).click();
  await page.getByRole('button', { name: B.confirmRestore }).click();
  const done = page.getByRole('dialog', { name: B.ready });
  await expectVisible(done, 'the restored practice');
  await shots('restore-success');
  await done.getByRole('button', { name: B.close, exact: true }).filter({ hasText: B.close }).click();
}

export const backupJourneys = {
  async 'backups: export now with progress, list, details, reveal and schedule'(page, T, shots, language, core) {
    const B = TEXTS[language];
    await asDesktopWindow(page);
    await createMasterPassword(page, T);
    await openSettingsTab(page, T, B.tab);
    // The first scheduled backup ran at unlock: it is listed and told.
    await expectVisible(page.getByRole('row').filter({ hasText: B.managed }), 'the managed backup made at unlock');
    await expectVisible(page.getByRole('status').filter({ hasText: B.lastBackup }), 'the last backup in the status line');
    await bothWidths(page, shots, 'backup-first', page.getByRole('table'));

    await exportNow(page, B, shots, path.join(core.home, 'usb'));
    const row = page.getByRole('row').filter({ hasText: B.portable });
    await expectVisible(row.filter({ hasText: B.available }), 'the exported backup in the list');
    const listed = (await core.call('list_local_backups')).filter((b) => b.kind === 'portable');
    if (listed.length !== 1 || !listed[0].location.startsWith(path.join(core.home, 'usb'))) {
      fail(`unexpected register: ${JSON.stringify(listed)}`);
    }
    await bothWidths(page, shots, 'backup-listed', page.getByRole('table'));
    // The tab scrolls inside the shell: the window itself never does, so the
    // top bar stays where it is.
    const overflow = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
    if (overflow > 0) fail(`the window scrolls by ${overflow} px on the backup tab`);

    await row.getByRole('button', { name: B.details }).click();
    const details = page.getByRole('dialog', { name: B.detailsTitle });
    await expectVisible(details.getByText(B.portable), 'the details');
    await shots('backup-details');
    await details.getByRole('button', { name: B.close, exact: true }).filter({ hasText: B.close }).click();

    // The core is asked to show this very file; the loopback server's host
    // has no file manager, so only the request is checked here.
    const revealed = page.waitForRequest('**/ipc/reveal_backup');
    await row.getByRole('button', { name: B.reveal }).click();
    const body = JSON.parse((await revealed).postData() ?? '{}');
    if (body.id !== listed[0].id) fail(`revealed ${JSON.stringify(body)} instead of ${listed[0].id}`);

    // The schedule: weekly, then automatic backup off keeps the frequency.
    const frequency = page.getByRole('combobox', { name: B.frequency });
    await frequency.selectOption('168');
    await expectVisible(page.getByText(B.saved), 'the saved toast');
    const sw = page.getByRole('switch', { name: B.autoLabel });
    if ((await sw.getAttribute('aria-checked')) !== 'true') fail('automatic backup is not on by default');
    await sw.click();
    await expectVisible(page.locator('#backup-frequency:disabled'), 'the frequency disabled with automatic backup off');
    // The switch shows the change at once; the core stores it just after.
    await eventually(
      async () => (await core.call('get_backup_config')).schedule,
      (schedule) => schedule.auto_enabled === false && schedule.interval_hours === 168,
      'unexpected stored schedule',
    );
    if ((await frequency.inputValue()) !== '168') fail('the frequency did not keep its value');
    await bothWidths(page, shots, 'backup-schedule-off', page.getByRole('switch', { name: B.autoLabel }));
  },

  async 'backups: restore a listed backup, a wrong password first'(page, T, shots, language, core) {
    const B = TEXTS[language];
    await asDesktopWindow(page);
    await createMasterPassword(page, T);
    await core.call('create_tariff', { input: PRACTICE_TARIFF });
    await openSettingsTab(page, T, B.tab);
    await exportNow(page, B, null, path.join(core.home, 'usb'));
    // Changed after the backup: the restore brings the earlier practice back.
    await core.call('create_tariff', { input: { ...PRACTICE_TARIFF, label: 'Après la sauvegarde', is_default: false } });
    const before = await tariffLabels(core);

    await page.getByRole('row').filter({ hasText: B.portable }).getByRole('button', { name: B.restoreRow }).click();
    const dialog = page.getByRole('dialog', { name: B.unlockBackup });
    await expectVisible(dialog, 'the restore dialog');
    await bothWidths(page, shots, 'restore-dialog');
    await restoreWithWrongPasswordFirst(page, B, page.getByRole('dialog').first(), shots);

    await expectVisible(page.getByRole('heading', { name: T.unlockTitle }), 'the gate after the restore');
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    const after = await tariffLabels(core);
    if (!before.includes('Après la sauvegarde') || after.includes('Après la sauvegarde') || after.length !== before.length - 1) {
      fail(`the restored practice is not the backed-up one: ${JSON.stringify(before)} → ${JSON.stringify(after)}`);
    }
  },

  async [UNREMOVABLE](page, T, shots, language, core) {
    const B = TEXTS[language];
    await asDesktopWindow(page);
    await createMasterPassword(page, T);
    invoiceFile(core.home, '01', 'Facture-Sauvegardee.pdf');
    await openSettingsTab(page, T, B.tab);
    await exportNow(page, B, null, path.join(core.home, 'usb'));
    // Made after the backup, and held by the system: the restore replaces it
    // but cannot remove it.
    invoiceFile(core.home, '03', HELD_INVOICE);

    await page.getByRole('row').filter({ hasText: B.portable }).getByRole('button', { name: B.restoreRow }).click();
    const dialog = page.getByRole('dialog', { name: B.unlockBackup });
    await dialog.getByLabel(B.password, { exact: true }).fill(PASSWORD);
    await dialog.getByRole('button', { name: B.restore, exact: true }).click();
    await page.getByRole('button', { name: B.confirmRestore }).click();
    const done = page.getByRole('dialog', { name: B.ready });
    const told = done.getByRole('alert').filter({ hasText: B.leftovers });
    await expectVisible(told, 'what the restore could not remove');
    const listed = await told.getByRole('listitem').allTextContents();
    const aside = path.join(core.home, 'invoices.restore-old-');
    if (!listed.some((p) => p.startsWith(aside)) || !listed.every((p) => existsSync(p))) {
      fail(`unexpected leftovers: ${JSON.stringify(listed)}`);
    }
    if (existsSync(path.join(core.home, 'invoices', '2026', '03', HELD_INVOICE))) fail('the replaced invoice is still live');
    await bothWidths(page, shots, 'restore-leftovers', told);
    await done.getByRole('button', { name: B.close, exact: true }).filter({ hasText: B.close }).click();

    await expectVisible(page.getByRole('heading', { name: T.unlockTitle }), 'the gate after the restore');
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
  },

  async 'backups: a wrong restore password says the practice is locked and leads to the gate'(page, T, shots, language, core) {
    const B = TEXTS[language];
    await createMasterPassword(page, T);
    await core.call('create_tariff', { input: PRACTICE_TARIFF });
    const folder = path.join(core.home, 'usb');
    mkdirSync(folder, { recursive: true });
    await core.call('create_local_backup', { destDir: folder });
    await core.call('create_tariff', { input: { ...PRACTICE_TARIFF, label: 'Après la sauvegarde', is_default: false } });
    const before = await tariffLabels(core);
    await openSettingsTab(page, T, B.tab);
    // In a browser tab there is no folder picker: the export says where it is done.
    const exportButton = page.getByRole('button', { name: B.exportButton });
    await expectVisible(page.getByText(B.exportDesktopOnly), 'why the export is not offered here');
    if (!(await exportButton.isDisabled())) fail('the export is offered without a folder picker');

    await page.getByRole('row').filter({ hasText: B.portable }).getByRole('button', { name: B.restoreRow }).click();
    const dialog = page.getByRole('dialog', { name: B.unlockBackup });
    await dialog.getByLabel(B.password, { exact: true }).fill('pas-le-bon-mot-de-passe');
    await dialog.getByRole('button', { name: B.restore, exact: true }).click();
    await page.getByRole('button', { name: B.confirmRestore }).click();
    const alert = dialog.getByRole('alert');
    await expectVisible(alert.filter({ hasText: B.wrongPassword }), 'the wrong-password message');
    await expectVisible(alert.getByText(B.lockedNotice, { exact: false }), 'the practice said locked');
    await bothWidths(page, shots, 'restore-locked');
    // Nothing opens without the unlock now.
    const answer = await core.answer('list_tariffs');
    if (answer.ok) fail('the practice stayed open after the refused restore');

    await dialog.getByRole('button', { name: B.unlockPractice, exact: true }).click();
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    if (JSON.stringify(await tariffLabels(core)) !== JSON.stringify(before)) fail('the practice changed after a refused restore');
  },

  async 'backups: restore a backup file at first run'(page, T, shots, language, core) {
    const B = TEXTS[language];
    await asDesktopWindow(page);
    await createMasterPassword(page, T);
    await core.call('create_tariff', { input: PRACTICE_TARIFF });
    const before = await tariffLabels(core);
    const folder = path.join(core.home, 'usb');
    mkdirSync(folder, { recursive: true });
    await core.call('create_local_backup', { destDir: folder });
    const [file] = (await core.call('list_local_backups')).filter((b) => b.kind === 'portable').map((b) => b.location);
    // A new computer: no practice yet, the backup file on a drive.
    await lock(page, T);
    await core.call('reset_database');
    await page.reload();
    await toCreateForm(page, T);
    const link = page.getByRole('button', { name: B.haveFile });
    await expectVisible(link, 'the backup-file link');
    await bothWidths(page, shots, 'first-run-link');

    const asked = await answerPicker(page, file);
    await link.click();
    const dialog = page.getByRole('dialog', { name: B.gateRestore });
    await expectVisible(dialog, 'the first-run restore dialog');
    const filter = asked[0]?.options?.filters?.[0];
    if (asked[0]?.options?.multiple !== false || filter?.extensions?.[0] !== 'tlbackup') {
      fail(`unexpected file picker: ${JSON.stringify(asked)}`);
    }
    await bothWidths(page, shots, 'first-run-restore');
    await restoreWithWrongPasswordFirst(page, B, dialog, shots);

    await expectVisible(page.getByRole('heading', { name: T.unlockTitle }), 'the unlock form after the restore');
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    const after = await tariffLabels(core);
    if (JSON.stringify(after) !== JSON.stringify(before)) {
      fail(`the restored practice differs: ${JSON.stringify(before)} → ${JSON.stringify(after)}`);
    }
  },

  async 'backups: push to the cloud, see it listed, restore it at first run'(page, T, shots, language, core) {
    const B = TEXTS[language];
    await createMasterPassword(page, T);
    await core.call('create_tariff', { input: PRACTICE_TARIFF });
    const before = await tariffLabels(core);
    await openSettingsTab(page, T, B.tab);
    await expectVisible(page.getByText(B.cloudTrust), 'the cloud note');
    await page.getByRole('button', { name: B.cloudButton }).click();
    await expectVisible(page.getByText(B.cloudCreated), 'the cloud toast');
    const row = page.getByRole('row').filter({ hasText: B.cloud });
    await expectVisible(row, 'the snapshot in the list');
    if ((await row.getByRole('button', { name: B.reveal }).count()) !== 0) fail('a cloud row offers to open a folder');
    // The managed backup of the unlock sent its own copy too (the cloud copy is on by default).
    const listed = await core.call('list_remote_backups');
    if (listed.length < 1) fail(`unexpected cloud list: ${JSON.stringify(listed)}`);
    await bothWidths(page, shots, 'backup-cloud-listed', page.getByRole('table'));

    // A new computer: no practice, the same account signed in.
    await lock(page, T);
    await core.call('reset_database');
    await page.reload();
    const choice = page.getByRole('dialog', { name: B.welcome });
    await expectVisible(choice.getByText(B.cloudDetected), 'the cloud backup found at first run');
    await bothWidths(page, shots, 'first-run-cloud-choice');
    await choice.getByRole('button', { name: B.restoreCloud }).click();
    const dialog = page.getByRole('dialog', { name: B.gateRestore });
    await expectVisible(dialog, 'the first-run restore dialog');
    await dialog.getByLabel(B.password, { exact: true }).fill(PASSWORD);
    await dialog.getByRole('button', { name: B.restore, exact: true }).click();
    await page.getByRole('button', { name: B.confirmRestore }).click();
    const done = page.getByRole('dialog', { name: B.ready });
    await expectVisible(done, 'the restored practice');
    await bothWidths(page, shots, 'first-run-cloud-restored');
    await done.getByRole('button', { name: B.close, exact: true }).filter({ hasText: B.close }).click();

    await expectVisible(page.getByRole('heading', { name: T.unlockTitle }), 'the unlock form after the restore');
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    const after = await tariffLabels(core);
    if (JSON.stringify(after) !== JSON.stringify(before)) {
      fail(`the restored practice differs: ${JSON.stringify(before)} → ${JSON.stringify(after)}`);
    }
  },
};
