import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { ChangeMasterPasswordDialog } from './ChangeMasterPasswordDialog';
import { SecuritySettingsPanel } from './SecuritySettingsPanel';

const CURRENT = 'Current-Password-2024';
const NEXT = 'Brand-New-Password-2025';
const type = (field: HTMLElement, value: string) => fireEvent.change(field, { target: { value } });

afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false, isChangePasswordOpen: false });
});

function Harness() {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        reopen
      </button>
      <ChangeMasterPasswordDialog open={open} onOpenChange={setOpen} />
    </>
  );
}

function fill(current: string, next: string, confirmation: string) {
  type(screen.getByLabelText('Mot de passe actuel'), current);
  type(screen.getByLabelText('Nouveau mot de passe'), next);
  type(screen.getByLabelText('Confirmer le nouveau mot de passe'), confirmation);
}

describe('changing the master password', () => {
  it.each([
    ['a new password of 15 characters', CURRENT, 'Fifteen-chars-1', 'Fifteen-chars-1', 'Le mot de passe doit contenir au moins 16 caractères.'],
    ['the current password again', CURRENT, CURRENT, CURRENT, "Le nouveau mot de passe doit être différent de l'actuel."],
    ['a confirmation that differs', CURRENT, NEXT, `${NEXT}!`, 'Les mots de passe ne correspondent pas.'],
  ])('refuses %s before any call', async (_label, current, next, confirmation, message) => {
    const core = installFakeCore({ change_master_password: () => null });
    renderWithProviders(<Harness />);
    fill(current, next, confirmation);
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(message);
    expect(core.callsOf('change_master_password')).toEqual([]);
  });

  it.each([
    ['invalid current password', 'Le mot de passe actuel est incorrect.'],
    ['io error: disk full', "Impossible de changer le mot de passe. Vérifiez l'actuel et réessayez."],
  ])('shows its own text for the refusal %j', async (refusalText, message) => {
    installFakeCore({ change_master_password: () => { throw refusal(refusalText); } });
    renderWithProviders(<Harness />);
    fill(CURRENT, NEXT, NEXT);
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(message);
  });

  it('sends both passwords, confirms and closes', async () => {
    const core = installFakeCore({ change_master_password: () => null });
    renderWithProviders(<Harness />);
    fill(CURRENT, NEXT, NEXT);
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
    expect(await screen.findByText('Mot de passe maître mis à jour.')).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('change_master_password')).toEqual([{ currentPassword: CURRENT, newPassword: NEXT }]);
  });

  it('forgets every typed password when the dialog is closed without saving', async () => {
    installFakeCore({});
    renderWithProviders(<Harness />);
    fill(CURRENT, NEXT, NEXT);
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'reopen' }));
    expect(await screen.findByLabelText('Mot de passe actuel')).toHaveValue('');
    expect(screen.getByLabelText('Nouveau mot de passe')).toHaveValue('');
    expect(screen.getByLabelText('Confirmer le nouveau mot de passe')).toHaveValue('');
  });
});

describe('the recovery code settings', () => {
  it('asks for the password first and shows the new code once', async () => {
    let status = { has_recovery_code: false, generated_at: null as number | null };
    const core = installFakeCore({
      get_recovery_status: () => status,
      generate_recovery_code: () => {
        status = { has_recovery_code: true, generated_at: new Date(2026, 2, 1, 12).getTime() / 1000 };
        return 'ABCDE-FGHJK-MNPQR-STVWX-YZ012-3';
      },
    });
    useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
    renderWithProviders(<SecuritySettingsPanel />);
    expect(await screen.findByText(/Aucun code configuré/)).toBeInTheDocument();

    fireEvent.click(screen.getByRole('button', { name: 'Générer un code de récupération' }));
    expect(core.callsOf('generate_recovery_code')).toEqual([]);
    const confirm = screen.getByRole('button', { name: 'Confirmer' });
    type(screen.getByLabelText('Mot de passe'), '   ');
    expect(confirm).toBeDisabled();
    type(screen.getByLabelText('Mot de passe'), CURRENT);
    fireEvent.click(confirm);

    expect(await screen.findByTestId('recovery-code')).toHaveTextContent('ABCDE-FGHJK-MNPQR-STVWX-YZ012-3');
    expect(core.callsOf('generate_recovery_code')).toEqual([{ currentPassword: CURRENT }]);
    // The footer's button (the corner one has the same name).
    const close = screen.getAllByRole('button', { name: 'Fermer' })[0]!;
    expect(close).toBeDisabled();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(screen.getByTestId('recovery-code')).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("J'ai noté mon code de récupération en lieu sûr."));
    fireEvent.click(close);
    await waitFor(() => expect(screen.queryByTestId('recovery-code')).toBeNull());
    expect(await screen.findByText('✓ Code actif — généré le 01/03/2026')).toBeInTheDocument();
  });

  it.each([
    ['invalid password', 'Mot de passe incorrect.'],
    ['database is locked', 'Une erreur est survenue.'],
  ])('a refusal %j shows %j', async (refusalText, message) => {
    installFakeCore({
      get_recovery_status: () => ({ has_recovery_code: false, generated_at: null }),
      generate_recovery_code: () => { throw refusal(refusalText); },
    });
    useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
    renderWithProviders(<SecuritySettingsPanel />);
    fireEvent.click(await screen.findByRole('button', { name: 'Générer un code de récupération' }));
    type(screen.getByLabelText('Mot de passe'), 'wrong-password');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Confirmer' })));
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(screen.queryByTestId('recovery-code')).toBeNull();
  });
});
