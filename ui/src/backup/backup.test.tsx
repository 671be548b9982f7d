import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { BackupStatus, LocalBackup } from '@/api/backup';
import { setTransport } from '@/api/transport';
import { changeLanguage } from '@/i18n/i18n';
import { UnlockDatabaseModal } from '@/gate/UnlockDatabaseModal';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { installFakeCore, refusal, type Handler } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { BillingSettingsPanel } from '@/settings/BillingSettingsPanel';
import { DEFAULT_INVOICE_SETTINGS } from '@/settings/billing/billingForm';
import { BackupSettingsPanel } from './BackupSettingsPanel';
import { backupRows, formatBackupSize, formatSnapshotSize } from './model';

afterEach(() => setTransport(undefined));
beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));

const status = (over: Partial<BackupStatus> = {}): BackupStatus => ({
  state: 'idle',
  progress: null,
  last_backup_at: null,
  last_backup_type: null,
  last_error: null,
  next_backup_at: null,
  include: { db: true, invoices: true, attachments: false },
  auto_enabled: true,
  ...over,
});

const local = (id: string, created_at: number, over: Partial<LocalBackup> = {}): LocalBackup => ({
  id,
  kind: 'managed',
  created_at,
  size_bytes: 1536,
  sha256: 'ab',
  location: `/data/backups/${id}.tlbackup`,
  reason: 'scheduled',
  app_version: '1.0.0',
  db_schema_version: 36,
  present: true,
  ...over,
});

function core(extra: Record<string, Handler> = {}) {
  return installFakeCore({
    get_backup_status: () => status({ last_backup_at: 1767225600 }),
    get_backup_config: () => ({
      schedule: { auto_enabled: true, interval_hours: 168, cloud_auto_enabled: false },
      include: { db: true, invoices: true, attachments: false },
      last_backup_at: null,
      last_backup_type: null,
      next_backup_at: null,
    }),
    list_local_backups: () => [local('a', 1767225600), local('b', 1767312000, { kind: 'portable', present: false })],
    set_backup_config: () => null,
    ...extra,
  });
}

describe('backup rows and sizes', () => {
  it('interleaves local and cloud rows newest first', () => {
    const rows = backupRows(
      [local('old', 100), local('new', 300)],
      [
        { snapshot_id: 's', created_at: '1970-01-01T00:03:20.900Z', size_bytes: 1, sha256: '' },
        { snapshot_id: 'bad', created_at: 'not a date', size_bytes: 1, sha256: '' },
      ],
    );
    expect(rows.map((r) => [r.key, r.createdAt])).toEqual([
      ['local:new', 300],
      ['cloud:s', 200],
      ['local:old', 100],
      ['cloud:bad', 0],
    ]);
  });

  it.each([
    ['fr', 1023, '1\u202f023 o', '1\u202f023 o'],
    ['fr', 1536, '1,5 Ko', '1,5 Ko'],
    ['fr', 5 * 1048576, '5,0 Mo', '5,0 Mo'],
    ['fr', 3 * 1073741824, '3\u202f072,0 Mo', '3,0 Go'],
    ['en', 1023, '1,023 B', '1,023 B'],
    ['en', 1536, '1.5 KB', '1.5 KB'],
    ['en', 3 * 1073741824, '3,072.0 MB', '3.0 GB'],
  ] as const)('writes sizes in the interface language (%s, %i bytes)', async (language, bytes, table, snapshot) => {
    await changeLanguage(language);
    expect(formatBackupSize(bytes)).toBe(table);
    expect(formatSnapshotSize(bytes)).toBe(snapshot);
    await changeLanguage('fr');
  });
});

describe('the backup tab', () => {
  it('says when the last automatic backup failed', async () => {
    core({ get_backup_status: () => status({ state: 'error', last_error: 'disque plein' }) });
    renderWithProviders(<BackupSettingsPanel />);
    expect(await screen.findByText('La dernière sauvegarde automatique a échoué : disque plein')).toBeInTheDocument();
  });

  it('keeps the actions a missing file still allows', async () => {
    core();
    renderWithProviders(<BackupSettingsPanel />);
    const missing = (await screen.findByText('Introuvable — le support est peut-être débranché')).closest('tr')!;
    const row = within(missing);
    expect(row.getByText('1,5 Ko')).toBeInTheDocument();
    expect(row.getByRole('button', { name: 'Restaurer cette sauvegarde' })).toBeDisabled();
    expect(row.getByRole('button', { name: 'Ouvrir le dossier' })).toBeDisabled();
    expect(row.getByRole('button', { name: 'Voir les détails' })).toBeEnabled();
    expect(row.getByRole('button', { name: 'Supprimer cette sauvegarde' })).toBeEnabled();
  });

  it('saves the three values at each change and keeps the frequency while automatic backup is off', async () => {
    const fake = core();
    renderWithProviders(<BackupSettingsPanel />);
    const frequency = await screen.findByRole('combobox', { name: 'Fréquence' });
    await waitFor(() => expect(frequency).toHaveValue('168'));
    fireEvent.click(screen.getByRole('switch', { name: 'Sauvegarder automatiquement sur cet ordinateur' }));
    await waitFor(() => expect(fake.callsOf('set_backup_config')).toHaveLength(1));
    expect(fake.callsOf('set_backup_config')[0]).toEqual({ autoEnabled: false, intervalHours: 168, cloudAutoEnabled: false });
    await waitFor(() => expect(frequency).toBeDisabled());
    expect(frequency).toHaveValue('168');
  });

  // A core whose restore closes the practice before it checks the password,
  // as the real one does, unless the file is refused first.
  function restoringCore(refusals: string[], closesFirst = true, answer: object = { restored: true }) {
    let open = true;
    return core({
      restore_local_backup: () => {
        const refused = refusals.shift();
        if (refused === undefined || closesFirst) open = false;
        if (refused !== undefined) throw refusal(refused);
        return answer;
      },
      list_tariffs: () => {
        if (!open) throw refusal({ Unauthorized: '[require_unlocked_database] unauthorized' });
        return [];
      },
      lock_database: () => null,
    });
  }

  async function restoreWith(password: string) {
    const dialog = await screen.findByRole('dialog', { name: 'Déverrouiller la sauvegarde' });
    fireEvent.change(within(dialog).getByLabelText('Mot de passe maître'), { target: { value: password } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Restaurer' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Remplacer et restaurer' }));
    return dialog;
  }

  async function openRestore() {
    renderWithProviders(<BackupSettingsPanel />);
    const present = (await screen.findByText('Disponible')).closest('tr')!;
    fireEvent.click(within(present).getByRole('button', { name: 'Restaurer cette sauvegarde' }));
  }

  it('says the practice was locked by a refused restore, keeps the password, and locks after a restore', async () => {
    const fake = restoringCore(['mot de passe incorrect']);
    await openRestore();
    await restoreWith('faux');
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent('Mot de passe incorrect.');
    expect(await within(alert).findByText(/Le cabinet a été verrouillé par cette tentative/)).toBeInTheDocument();
    expect(screen.getByLabelText('Mot de passe maître')).toHaveValue('faux');
    fireEvent.click(screen.getByRole('button', { name: 'Restaurer' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Remplacer et restaurer' }));
    await screen.findByRole('dialog', { name: 'Votre cabinet est prêt' });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(fake.callsOf('restore_local_backup')[1]).toEqual({ filePath: '/data/backups/a.tlbackup', password: 'faux' });
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Votre cabinet est prêt' })).getAllByRole('button', { name: 'Fermer' }).at(-1)!);
    await waitFor(() => expect(useDatabaseLockStore.getState().isDatabaseUnlocked).toBe(false));
    expect(fake.callsOf('lock_database')).toHaveLength(1);
  });

  it('says what the restore could not remove of the replaced practice, and where it lies', async () => {
    const left = ['/home/claire/invoices.restore-old-0123456789abcdef', '/data/quenterra.restore_rollback-fedcba9876543210'];
    restoringCore([], true, { restored: true, leftovers: left });
    await openRestore();
    await restoreWith('juste');
    const done = await screen.findByRole('dialog', { name: 'Votre cabinet est prêt' });
    const alert = within(done).getByRole('alert');
    expect(alert).toHaveTextContent("Des fichiers du cabinet remplacé n'ont pas pu être supprimés.");
    expect(within(alert).getAllByRole('listitem').map((item) => item.textContent)).toEqual(left);
  });

  it.each([
    ['a wrong password locked', 'mot de passe incorrect', true, 'Mot de passe incorrect.', 'Déverrouiller le cabinet'],
    ['a damaged file left open', 'format .tlbackup invalide', false, "Ce fichier n'est pas une sauvegarde TolVarin valide.", 'Annuler'],
  ])('after %s the practice, the way out leads to the gate only when it is locked', async (_case, refused, closes, text, way) => {
    const fake = restoringCore([refused], closes);
    await openRestore();
    await restoreWith('faux');
    expect(await screen.findByRole('alert')).toHaveTextContent(text);
    const leave = await within(screen.getByRole('dialog')).findByRole('button', { name: way });
    expect(useDatabaseLockStore.getState().isDatabaseUnlocked).toBe(true);
    fireEvent.click(leave);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(useDatabaseLockStore.getState().isDatabaseUnlocked).toBe(!closes);
    expect(fake.callsOf('lock_database')).toHaveLength(closes ? 1 : 0);
  });
});

describe('the cloud half of the backup tab', () => {
  const snapshot = (snapshot_id: string, created_at: string) => ({ snapshot_id, size_bytes: 2048, sha256: 'cd', created_at });

  it('sends a copy, lists it among the local rows and restores it by its id', async () => {
    let cloud = [snapshot('s-1', '2026-01-02T10:00:00.000Z')];
    const fake = core({
      list_remote_backups: () => cloud,
      create_remote_backup: () => {
        cloud = [...cloud, snapshot('s-2', '2026-01-03T10:00:00.000Z')];
        return { snapshot_id: 's-2' };
      },
      restore_remote_backup: () => ({ restored: true }),
      lock_database: () => null,
    });
    renderWithProviders(<BackupSettingsPanel />);
    expect(await screen.findAllByText('Dans le cloud')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Sauvegarder dans le cloud' }));
    await waitFor(() => expect(screen.getAllByText('Dans le cloud')).toHaveLength(2));
    expect(fake.callsOf('create_remote_backup')).toEqual([{}]);

    const row = within(screen.getAllByText('Dans le cloud')[0]!.closest('tr')!);
    expect(row.queryByRole('button', { name: 'Ouvrir le dossier' })).toBeNull();
    expect(row.queryByRole('button', { name: 'Supprimer cette sauvegarde' })).toBeNull();
    fireEvent.click(row.getByRole('button', { name: 'Restaurer cette sauvegarde' }));
    const dialog = await screen.findByRole('dialog', { name: 'Déverrouiller la sauvegarde' });
    fireEvent.change(within(dialog).getByLabelText('Mot de passe maître'), { target: { value: 'secret' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Restaurer' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Remplacer et restaurer' }));
    await screen.findByRole('dialog', { name: 'Votre cabinet est prêt' });
    // The newest row is the copy just sent.
    expect(fake.callsOf('restore_remote_backup')).toEqual([{ snapshotId: 's-2', password: 'secret' }]);
  });

  it('saves the cloud choice with the schedule and shows a cloud list that fails', async () => {
    const fake = core({
      list_remote_backups: () => {
        throw refusal('erreur réseau: refused');
      },
    });
    renderWithProviders(<BackupSettingsPanel />);
    expect(await screen.findByText('Impossible de contacter le cloud pour le moment.')).toBeInTheDocument();
    const cloud = await screen.findByRole('switch', { name: 'Envoyer aussi une copie dans le cloud' });
    fireEvent.click(cloud);
    await waitFor(() => expect(fake.callsOf('set_backup_config')).toHaveLength(1));
    expect(fake.callsOf('set_backup_config')[0]).toEqual({ autoEnabled: true, intervalHours: 168, cloudAutoEnabled: true });
  });

  it('shows the refusal of a cloud copy as the core wrote it', async () => {
    core({ list_remote_backups: () => [], create_remote_backup: () => { throw refusal('clé locale absente'); } });
    renderWithProviders(<BackupSettingsPanel />);
    fireEvent.click(await screen.findByRole('button', { name: 'Sauvegarder dans le cloud' }));
    expect(await screen.findByText('clé locale absente')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Sauvegarder dans le cloud' })).toBeEnabled();
  });
});

describe('the first-run restore', () => {
  const firstRun = (extra: Record<string, Handler>) => {
    let state = 'first_run';
    const fake = installFakeCore({
      check_database_state: () => state,
      get_recovery_status: () => ({ has_recovery_code: false, generated_at: null }),
      restore_from_cloud_onboarding: () => {
        state = 'ready';
        return { restored: true };
      },
      ...extra,
    });
    useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
    renderWithProviders(<UnlockDatabaseModal open onUnlocked={() => {}} />);
    return fake;
  };

  it('offers the most recent cloud backup, whatever the order of the list, and restores it', async () => {
    const fake = firstRun({
      list_recoverable_backups: () => [
        { snapshot_id: 'old', size_bytes: 1536, sha256: 'a', created_at: '2026-01-01T09:00:00.000Z' },
        { snapshot_id: 'new', size_bytes: 3 * 1048576, sha256: 'b', created_at: '2026-03-01T09:00:00.000Z' },
      ],
    });
    const choice = await screen.findByRole('dialog', { name: 'Bienvenue sur ce nouvel appareil' });
    expect(within(choice).getByText(/3,0 Mo$/)).toBeInTheDocument();
    fireEvent.click(within(choice).getByRole('button', { name: 'Restaurer cette sauvegarde' }));
    const dialog = await screen.findByRole('dialog', { name: 'Restauration' });
    fireEvent.change(within(dialog).getByLabelText('Mot de passe maître'), { target: { value: 'ancien' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Restaurer' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Remplacer et restaurer' }));
    await screen.findByRole('dialog', { name: 'Votre cabinet est prêt' });
    expect(fake.callsOf('restore_from_cloud_onboarding')).toEqual([{ snapshotId: 'new', password: 'ancien' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(await screen.findByRole('heading', { name: 'Déverrouiller les données' })).toBeInTheDocument();
  });

  it('goes to the create form without cloud backups, or when the practitioner starts afresh', async () => {
    firstRun({ list_recoverable_backups: () => [] });
    expect(await screen.findByRole('heading', { name: 'Créer le mot de passe maître' })).toBeInTheDocument();
  });

  it('leaves the cloud backup aside on "start fresh"', async () => {
    const fake = firstRun({
      list_recoverable_backups: () => [{ snapshot_id: 's', size_bytes: 10, sha256: 'a', created_at: '2026-01-01T09:00:00.000Z' }],
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Repartir de zéro' }));
    expect(await screen.findByRole('heading', { name: 'Créer le mot de passe maître' })).toBeInTheDocument();
    expect(fake.callsOf('restore_from_cloud_onboarding')).toHaveLength(0);
  });

  it('restores a chosen file, then asks for the unlock', async () => {
    let state = 'first_run';
    const picks: unknown[] = [null, '/media/usb/cabinet.tlbackup'];
    const fake = installFakeCore({
      check_database_state: () => state,
      get_recovery_status: () => ({ has_recovery_code: false, generated_at: null }),
      'plugin:dialog|open': () => picks.shift(),
      restore_local_backup: () => {
        state = 'ready';
        return { restored: true };
      },
    });
    useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
    renderWithProviders(<UnlockDatabaseModal open onUnlocked={() => {}} />);
    const link = await screen.findByRole('button', { name: "J'ai un fichier de sauvegarde" });
    fireEvent.click(link);
    await waitFor(() => expect(fake.callsOf('plugin:dialog|open')).toHaveLength(1));
    // A cancelled picker leaves the create form.
    expect(screen.getByRole('heading', { name: 'Créer le mot de passe maître' })).toBeInTheDocument();
    expect(fake.callsOf('plugin:dialog|open')[0]).toEqual({
      options: { multiple: false, filters: [{ name: 'TolVarin Backup', extensions: ['tlbackup'] }] },
    });
    fireEvent.click(screen.getByRole('button', { name: "J'ai un fichier de sauvegarde" }));
    const dialog = await screen.findByRole('dialog', { name: 'Restauration' });
    fireEvent.change(within(dialog).getByLabelText('Mot de passe maître'), { target: { value: 'ancien' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Restaurer' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Remplacer et restaurer' }));
    await screen.findByRole('dialog', { name: 'Votre cabinet est prêt' });
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(await screen.findByRole('heading', { name: 'Déverrouiller les données' })).toBeInTheDocument();
  });
});

// What needs the host's own pickers, in a browser tab of the loopback server
// and in the desktop window.
describe('file and folder pickers', () => {
  const PICKERS: [string, () => Promise<HTMLElement[]>, string][] = [
    [
      'the backup export',
      async () => {
        renderWithProviders(<BackupSettingsPanel />);
        return [await screen.findByRole('button', { name: 'Exporter vers un dossier' })];
      },
      "L'export vers un dossier se fait depuis l'application de bureau.",
    ],
    [
      "the billing tab's image and folder choices",
      async () => {
        renderWithProviders(<BillingSettingsPanel />);
        await screen.findByLabelText('Dossier de sortie des factures');
        return screen.getAllByRole('button', { name: 'Choisir' });
      },
      "Le choix d'un fichier se fait depuis l'application de bureau\u202f; ici, saisissez son chemin.",
    ],
  ];

  it.each(PICKERS)('%s is disabled with its reason in a browser tab', async (_what, render, reason) => {
    installFakeCore(pickerCore(), { kind: 'loopback' });
    const buttons = await render();
    expect(buttons.length).toBeGreaterThan(0);
    for (const button of buttons) {
      expect(button).toBeDisabled();
      expect(button).toHaveAccessibleDescription(reason);
    }
  });

  it.each(PICKERS)('%s is offered in the desktop window', async (_what, render, reason) => {
    installFakeCore(pickerCore());
    for (const button of await render()) expect(button).toBeEnabled();
    expect(screen.queryByText(reason)).toBeNull();
  });

  it('leaves the first-run file restore to the desktop window, saying so', async () => {
    installFakeCore(
      { check_database_state: () => 'first_run', get_recovery_status: () => ({ has_recovery_code: false, generated_at: null }) },
      { kind: 'loopback' },
    );
    useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
    renderWithProviders(<UnlockDatabaseModal open onUnlocked={() => {}} />);
    expect(await screen.findByText("Pour restaurer un fichier de sauvegarde, ouvrez l'application de bureau.")).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: "J'ai un fichier de sauvegarde" })).toBeNull();
  });
});

function pickerCore(): Record<string, Handler> {
  return {
    get_backup_status: () => status(),
    get_backup_config: () => null,
    list_local_backups: () => [],
    list_remote_backups: () => [],
    get_invoice_settings: () => DEFAULT_INVOICE_SETTINGS,
    get_invoice_numbering: () => ({ format: 'SEQ', custom_template: null, padding: 4, current_period: '', current_next_number: 1 }),
    detect_invoice_number_duplicates: () => [],
    get_payment_methods: () => [],
  };
}
