import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '@/api/transport';
import { useLanguageStore } from '@/i18n/i18n';
import { deferred, installFakeCore, refusal, type FakeCore, type Handler } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { classifyUnlockFailure, UnlockDatabaseModal } from './UnlockDatabaseModal';

const STRONG = 'Correct-Horse-Battery-9';
const NO_CODE = { has_recovery_code: false, generated_at: null };
const WITH_CODE = { has_recovery_code: true, generated_at: 1767225600 };

function setup(handlers: Record<string, Handler>) {
  const core = installFakeCore({ get_recovery_status: () => NO_CODE, ...handlers });
  const onUnlocked = vi.fn();
  renderWithProviders(<UnlockDatabaseModal open onUnlocked={onUnlocked} />);
  return { core, onUnlocked };
}

const passwordField = () => screen.getByLabelText('Mot de passe maître');
const type = (field: HTMLElement, value: string) => fireEvent.change(field, { target: { value } });

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  setTransport(undefined);
  useLanguageStore.setState({ language: 'fr' });
});

describe('the view follows the state of the database', () => {
  it.each([
    ['first_run', 'Créer le mot de passe maître', 'Créer'],
    ['ready', 'Déverrouiller les données', 'Déverrouiller'],
  ])('%s shows the password form', async (state, title, submit) => {
    setup({ check_database_state: () => state });
    expect(await screen.findByRole('heading', { name: title })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: submit })).toBeEnabled();
    expect(screen.queryByRole('button', { name: 'Fermer' })).toBeNull();
  });

  it('a failed state check leads to the create form', async () => {
    setup({ check_database_state: () => { throw refusal('boom'); } });
    expect(await screen.findByRole('heading', { name: 'Créer le mot de passe maître' })).toBeInTheDocument();
  });

  it('a corrupted database offers only a reset', async () => {
    setup({ check_database_state: () => 'corrupted' });
    expect(await screen.findByRole('heading', { name: 'Base de données corrompue' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Réinitialiser' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Tenter de déverrouiller' })).toBeNull();
    expect(screen.queryByLabelText('Mot de passe maître')).toBeNull();
  });

  it('an incomplete setup lets the practitioner try to unlock', async () => {
    setup({ check_database_state: () => 'inconsistent' });
    fireEvent.click(await screen.findByRole('button', { name: 'Tenter de déverrouiller' }));
    expect(await screen.findByRole('heading', { name: 'Déverrouiller les données' })).toBeInTheDocument();
  });

  it('Escape does not close the gate', async () => {
    setup({ check_database_state: () => 'ready' });
    const dialog = await screen.findByRole('dialog');
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });
});

describe('creating the master password', () => {
  it.each([
    ['a 15-character password', 'Abcdefghijk-15!', 'Abcdefghijk-15!', 'Le mot de passe doit contenir au moins 16 caractères.'],
    ['a confirmation that differs', STRONG, `${STRONG}x`, 'Les mots de passe ne correspondent pas.'],
  ])('refuses %s without calling the core', async (_label, password, confirmation, message) => {
    const { core } = setup({ check_database_state: () => 'first_run' });
    await screen.findByRole('heading', { name: 'Créer le mot de passe maître' });
    type(passwordField(), password);
    type(screen.getByLabelText('Confirmer le mot de passe'), confirmation);
    fireEvent.click(screen.getByRole('button', { name: 'Créer' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(message);
    expect(core.callsOf('save_master_password')).toEqual([]);
    expect(core.callsOf('unlock_database')).toEqual([]);
  });

  it('shows the length hint while typing fewer than 16 characters', async () => {
    setup({ check_database_state: () => 'first_run' });
    await screen.findByRole('heading', { name: 'Créer le mot de passe maître' });
    type(passwordField(), 'short');
    expect(passwordField()).toHaveAccessibleDescription('Le mot de passe doit contenir au moins 16 caractères.');
    type(passwordField(), STRONG);
    expect(screen.queryByText('Le mot de passe doit contenir au moins 16 caractères.')).toBeNull();
  });

  it('creates, then unlocks with the same password', async () => {
    const { core, onUnlocked } = setup({
      check_database_state: () => 'first_run',
      save_master_password: () => null,
      unlock_database: () => null,
    });
    await screen.findByRole('heading', { name: 'Créer le mot de passe maître' });
    type(passwordField(), STRONG);
    type(screen.getByLabelText('Confirmer le mot de passe'), STRONG);
    fireEvent.click(screen.getByRole('button', { name: 'Créer' }));
    await waitFor(() => expect(onUnlocked).toHaveBeenCalledTimes(1));
    expect(core.callsOf('save_master_password')).toEqual([{ password: STRONG }]);
    expect(core.callsOf('unlock_database')).toEqual([{ password: STRONG }]);
  });

  it('a refused creation shows the create error', async () => {
    setup({ check_database_state: () => 'first_run', save_master_password: () => { throw refusal('database already exists'); } });
    await screen.findByRole('heading', { name: 'Créer le mot de passe maître' });
    type(passwordField(), STRONG);
    type(screen.getByLabelText('Confirmer le mot de passe'), STRONG);
    fireEvent.click(screen.getByRole('button', { name: 'Créer' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Impossible de créer le mot de passe. Réessayez.');
    expect(passwordField()).toHaveValue('');
  });
});

describe('unlocking', () => {
  it.each([
    ['invalid master password', 'Mot de passe invalide. Réessayez.', ''],
    ['database schema from newer app version', 'Cette base de données a été créée avec une version plus récente', ''],
    ['migration error: step 12 failed', 'La base n\'a pas pu être mise à jour (erreur de migration)', STRONG],
    ['io error: disk unplugged', 'Mot de passe invalide. Réessayez.', ''],
  ])('the refusal %j shows its text and leaves the field %j', async (refusalText, message, remaining) => {
    const { onUnlocked } = setup({ check_database_state: () => 'ready', unlock_database: () => { throw refusal(refusalText); } });
    await screen.findByRole('heading', { name: 'Déverrouiller les données' });
    type(passwordField(), STRONG);
    fireEvent.click(screen.getByRole('button', { name: 'Déverrouiller' }));
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent(message);
    // The field marked invalid names the message that says why.
    expect(passwordField()).toHaveAttribute('aria-invalid', 'true');
    expect(passwordField()).toHaveAccessibleDescription(alert.textContent!);
    expect(passwordField()).toHaveValue(remaining);
    expect(onUnlocked).not.toHaveBeenCalled();
  });

  it('ignores a second submit while the first runs', async () => {
    const pending = deferred();
    const { core, onUnlocked } = setup({ check_database_state: () => 'ready', unlock_database: () => pending.promise });
    await screen.findByRole('heading', { name: 'Déverrouiller les données' });
    type(passwordField(), STRONG);
    const form = passwordField().closest('form')!;
    fireEvent.submit(form);
    fireEvent.submit(form);
    expect(await screen.findByRole('button', { name: 'Déverrouillage...' })).toBeDisabled();
    await act(async () => pending.resolve(null));
    await waitFor(() => expect(onUnlocked).toHaveBeenCalledTimes(1));
    expect(core.callsOf('unlock_database')).toHaveLength(1);
  });

  it('a slow unlock shows the security-update notice until it ends', async () => {
    const pending = deferred();
    const { onUnlocked } = setup({ check_database_state: () => 'ready', unlock_database: () => pending.promise });
    await screen.findByRole('heading', { name: 'Déverrouiller les données' });
    type(passwordField(), STRONG);
    fireEvent.click(screen.getByRole('button', { name: 'Déverrouiller' }));
    expect(await screen.findByText('Mise à jour de la sécurité')).toBeInTheDocument();
    await act(async () => pending.resolve(null));
    await waitFor(() => expect(screen.queryByText('Mise à jour de la sécurité')).toBeNull());
    expect(onUnlocked).toHaveBeenCalledTimes(1);
  });

  it('a quick unlock never shows the notice', async () => {
    const { onUnlocked } = setup({ check_database_state: () => 'ready', unlock_database: () => null });
    await screen.findByRole('heading', { name: 'Déverrouiller les données' });
    type(passwordField(), STRONG);
    fireEvent.click(screen.getByRole('button', { name: 'Déverrouiller' }));
    await waitFor(() => expect(onUnlocked).toHaveBeenCalled());
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(screen.queryByText('Mise à jour de la sécurité')).toBeNull();
  });

  it('speaks English when English is chosen', async () => {
    useLanguageStore.setState({ language: 'en' });
    setup({ check_database_state: () => 'ready', unlock_database: () => { throw refusal('invalid master password'); } });
    await screen.findByRole('heading', { name: 'Unlock data' });
    type(screen.getByLabelText('Master password'), 'wrong');
    fireEvent.click(screen.getByRole('button', { name: 'Unlock' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Invalid password. Please try again.');
  });
});

describe('resetting the database', () => {
  it('after confirmation the create form follows without a new state check', async () => {
    const { core } = setup({ check_database_state: () => 'corrupted', reset_database: () => null });
    fireEvent.click(await screen.findByRole('button', { name: 'Réinitialiser' }));
    const confirm = await screen.findByRole('heading', { name: 'Confirmer la réinitialisation' });
    const confirmDialog = confirm.closest('[role="dialog"]') as HTMLElement;
    fireEvent.click(
      [...confirmDialog.querySelectorAll('button')].find((b) => b.textContent === 'Réinitialiser') as HTMLButtonElement,
    );
    expect(await screen.findByRole('heading', { name: 'Créer le mot de passe maître' })).toBeInTheDocument();
    expect(core.callsOf('reset_database')).toHaveLength(1);
    expect(core.callsOf('check_database_state')).toHaveLength(1);
  });

  it('a refused reset shows the unknown-error text', async () => {
    setup({ check_database_state: () => 'corrupted', reset_database: () => { throw refusal('Cannot reset while database is unlocked'); } });
    fireEvent.click(await screen.findByRole('button', { name: 'Réinitialiser' }));
    const confirmDialog = (await screen.findByRole('heading', { name: 'Confirmer la réinitialisation' })).closest('[role="dialog"]') as HTMLElement;
    fireEvent.click([...confirmDialog.querySelectorAll('button')].find((b) => b.textContent === 'Réinitialiser') as HTMLButtonElement);
    expect(await screen.findByRole('alert')).toHaveTextContent('Une erreur inconnue est survenue');
  });
});

describe('the forgotten-password path', () => {
  it.each([
    ['first_run', WITH_CODE, false],
    ['ready', NO_CODE, false],
    ['ready', WITH_CODE, true],
  ])('state %s with %j offers the link: %s', async (state, status, offered) => {
    setup({ check_database_state: () => state, get_recovery_status: () => status });
    await screen.findByLabelText('Mot de passe maître');
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Mot de passe oublié\u202f?' }) !== null).toBe(offered));
  });

  async function enterRecovery(core: FakeCore) {
    fireEvent.click(await screen.findByRole('button', { name: 'Mot de passe oublié\u202f?' }));
    const field = await screen.findByPlaceholderText('XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-X');
    return { field, core };
  }

  it('formats the code, refuses a wrong one and keeps it in the field', async () => {
    const { core } = setup({
      check_database_state: () => 'ready',
      get_recovery_status: () => WITH_CODE,
      unlock_with_recovery_code: () => { throw refusal('invalid recovery code'); },
    });
    const { field } = await enterRecovery(core);
    const submit = screen.getByRole('button', { name: "Récupérer l'accès" });
    type(field, 'abcde fghij klmno pqrst uvwxy');
    expect(field).toHaveValue('ABCDE-FGHIJ-KLMNO-PQRST-UVWXY');
    expect(submit).toBeDisabled();
    type(field, 'abcde fghij klmno pqrst uvwxy 0');
    expect(submit).toBeEnabled();
    fireEvent.click(submit);
    expect(await screen.findByText('Code invalide. Vérifiez et réessayez.')).toBeInTheDocument();
    expect(core.callsOf('unlock_with_recovery_code')).toEqual([{ recoveryCode: 'ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-0' }]);
    expect(field).toHaveValue('ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-0');
  });

  it('after a good code, only a new password of 16 characters leads on', async () => {
    const { core, onUnlocked } = setup({
      check_database_state: () => 'ready',
      get_recovery_status: () => WITH_CODE,
      unlock_with_recovery_code: () => null,
      reset_password_after_recovery: () => null,
    });
    const { field } = await enterRecovery(core);
    type(field, 'ABCDEFGHJKMNPQRSTVWXYZ0123');
    fireEvent.click(screen.getByRole('button', { name: "Récupérer l'accès" }));
    const newField = await screen.findByLabelText('Nouveau mot de passe');
    expect(screen.queryByRole('button', { name: 'Retour' })).toBeNull();
    const submit = screen.getByRole('button', { name: 'Définir le mot de passe et continuer' });
    type(newField, 'too-short');
    expect(submit).toBeDisabled();
    type(newField, STRONG);
    type(screen.getByLabelText('Confirmer le mot de passe'), 'different-password-123');
    fireEvent.click(submit);
    expect(await screen.findByRole('alert')).toHaveTextContent('Les mots de passe ne correspondent pas.');
    type(screen.getByLabelText('Confirmer le mot de passe'), STRONG);
    fireEvent.click(submit);
    await waitFor(() => expect(onUnlocked).toHaveBeenCalledTimes(1));
    expect(core.callsOf('reset_password_after_recovery')).toEqual([{ newPassword: STRONG }]);
  });

  it('a refused new password shows the reset error', async () => {
    const { core } = setup({
      check_database_state: () => 'ready',
      get_recovery_status: () => WITH_CODE,
      unlock_with_recovery_code: () => null,
      reset_password_after_recovery: () => { throw refusal('io error: read-only'); },
    });
    const { field } = await enterRecovery(core);
    type(field, 'ABCDEFGHJKMNPQRSTVWXYZ0123');
    fireEvent.click(screen.getByRole('button', { name: "Récupérer l'accès" }));
    type(await screen.findByLabelText('Nouveau mot de passe'), STRONG);
    type(screen.getByLabelText('Confirmer le mot de passe'), STRONG);
    fireEvent.click(screen.getByRole('button', { name: 'Définir le mot de passe et continuer' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Impossible de réinitialiser le mot de passe. Réessayez.');
  });
});

describe('classifyUnlockFailure', () => {
  it.each([
    ['database schema from newer app version', { schemaTooNew: true, migrationError: false, invalidPassword: false }],
    ['Invalid Master Password', { schemaTooNew: false, migrationError: false, invalidPassword: true }],
    ['invalid password', { schemaTooNew: false, migrationError: false, invalidPassword: true }],
    ['migration error: invalid password in step', { schemaTooNew: false, migrationError: true, invalidPassword: false }],
    ['migration failed: PRAGMA rekey failed: disk I/O error', { schemaTooNew: false, migrationError: true, invalidPassword: false }],
    ['migration resume failed: missing .bak', { schemaTooNew: false, migrationError: true, invalidPassword: false }],
    // The core sorts a wrong key itself: its own text never reaches the page.
    ['file is not a database', { schemaTooNew: false, migrationError: false, invalidPassword: false }],
    ['cannot read .salt: missing', { schemaTooNew: false, migrationError: false, invalidPassword: false }],
  ])('%j', (text, expected) => {
    expect(classifyUnlockFailure(text)).toEqual(expected);
  });
});
