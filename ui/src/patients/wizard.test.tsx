import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { clearCreateDraft, readCreateDraft, writeCreateDraft } from './draft';
import { EMPTY_PATIENT_FORM } from './form';
import { PatientCreateWizard } from './PatientCreateWizard';

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const next = () => screen.getByRole('button', { name: 'Suivant' });
const TARIFFS = [
  { id: 1, label: 'Annulation', amount: 0, is_active: true, is_cancellation: true },
  { id: 2, label: 'Séance individuelle', amount: 60, is_active: true, is_cancellation: false },
  { id: 3, label: 'Ancien tarif', amount: 50, is_active: false, is_cancellation: false },
];

beforeEach(() => {
  clearCreateDraft();
  useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
});

afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

function renderWizard(onSaved = vi.fn(), onCancel = vi.fn()) {
  const view = renderWithProviders(<PatientCreateWizard onSaved={onSaved} onCancel={onCancel} />);
  return { ...view, onSaved, onCancel };
}

describe('the creation wizard', () => {
  it('goes through its three steps and sends what was typed', async () => {
    const core = installFakeCore({ list_tariffs: () => TARIFFS, create_patient: ({ input }) => ({ id: 9, ...(input as object) }) });
    const { onSaved } = renderWizard();

    expect(screen.getByText('Étape 1/3')).toBeInTheDocument();
    expect(next()).toBeDisabled();
    type('Prénom *', 'Anne 😀');
    type('Nom *', 'Roy');
    expect(screen.getByRole('alert')).toHaveTextContent("Le nom ne peut pas contenir d'emojis.");
    expect(next()).toBeDisabled();
    type('Prénom *', '  Anne ');
    // The wizard never shouts for a missing name: "Next" simply waits.
    type('Nom *', '');
    expect(screen.queryByRole('alert')).toBeNull();
    type('Nom *', 'Roy');
    expect(next()).toBeEnabled();
    // Only active tariffs that are not for cancellations are offered.
    const tariff = await screen.findByRole('option', { name: 'Séance individuelle' });
    expect(screen.queryByRole('option', { name: 'Annulation' })).toBeNull();
    expect(screen.queryByRole('option', { name: 'Ancien tarif' })).toBeNull();
    fireEvent.change(screen.getByLabelText('Tarif par défaut'), { target: { value: (tariff as HTMLOptionElement).value } });
    fireEvent.click(next());

    expect(screen.getByText('Étape 2/3')).toBeInTheDocument();
    type('Téléphone', '12-34');
    expect(screen.getByRole('alert')).toHaveTextContent('Veuillez saisir un numéro de téléphone valide.');
    expect(next()).toBeDisabled();
    type('Téléphone', '+33 (0)1 23');
    expect(screen.queryByLabelText('Séances remboursables / an')).toBeNull();
    fireEvent.change(screen.getByLabelText('Mutuelle'), { target: { value: 'yes' } });
    type('Séances remboursables / an', '8');
    fireEvent.click(next());

    expect(screen.getByText('Étape 3/3')).toBeInTheDocument();
    type('Notes', 'Première consultation.');
    fireEvent.click(screen.getByRole('button', { name: 'Créer le patient' }));

    await waitFor(() => expect(onSaved).toHaveBeenCalledWith(expect.objectContaining({ id: 9 })));
    expect(core.callsOf('create_patient')).toEqual([
      {
        input: {
          first_name: 'Anne',
          last_name: 'Roy',
          civility: null,
          preferred_first_name: null,
          default_tariff_id: 2,
          mutuelle_sessions: 8,
          email: null,
          phone: '+33 (0)1 23',
          sex: null,
          birth_date: null,
          address_number: null,
          address_type: null,
          address_street: null,
          address_postal_code: null,
          address_city: null,
          address_complement: null,
          notes: 'Première consultation.',
          expected_currency: null,
        },
      },
    ]);
    expect(readCreateDraft()).toBeNull();
  });

  it('does nothing on Enter before the last step', () => {
    const core = installFakeCore({ create_patient: () => ({ id: 1 }) });
    renderWizard();
    type('Prénom *', 'Anne');
    type('Nom *', 'Roy');
    fireEvent.submit(screen.getByLabelText('Prénom *').closest('form')!);
    expect(screen.getByText('Étape 1/3')).toBeInTheDocument();
    expect(core.callsOf('create_patient')).toEqual([]);
  });

  it('shows a refusal of the core under its field and names it on the last step', async () => {
    installFakeCore({ create_patient: () => { throw refusal({ ValidationError: '[phone] must be at most 20 characters' }); } });
    const { onSaved } = renderWizard();
    type('Prénom *', 'Anne');
    type('Nom *', 'Roy');
    fireEvent.click(next());
    type('Téléphone', '+33 (0)1 23 45 67 89 00 11');
    fireEvent.click(next());
    fireEvent.click(screen.getByRole('button', { name: 'Créer le patient' }));

    expect(await screen.findByText("Impossible d'enregistrer le patient")).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('Téléphone : Ce champ ne peut pas dépasser 20 caractères.');
    expect(screen.getByText('Étape 3/3')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Précédent' }));
    expect(screen.getByRole('alert')).toHaveTextContent('Ce champ ne peut pas dépasser 20 caractères.');
    expect(screen.getByLabelText('Téléphone')).toHaveAttribute('aria-invalid', 'true');
    // Changing the field clears the refusal.
    type('Téléphone', '01 23 45 67 89');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(onSaved).not.toHaveBeenCalled();
  });
});

describe("the wizard's draft", () => {
  it('is kept in memory across a cancel, never in the browser storage, and dropped at lock', async () => {
    installFakeCore();
    const first = renderWizard();
    type('Prénom *', 'Anne');
    type('Nom *', 'Roy');
    fireEvent.click(next());
    type('Email', 'anne@example.org');
    expect(await screen.findByText(/^Brouillon enregistré à \d\d:\d\d$/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Précédent' }));
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    expect(first.onCancel).toHaveBeenCalled();
    first.unmount();

    const stored = JSON.stringify({ ...window.localStorage });
    expect(stored).not.toContain('Anne');
    expect(stored).not.toContain('anne@example.org');

    renderWizard();
    expect(screen.getByLabelText('Prénom *')).toHaveValue('Anne');
    expect(screen.getByText('Étape 1/3')).toBeInTheDocument();
    expect(screen.getByText(/^Brouillon enregistré à/)).toBeInTheDocument();

    act(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: false }));
    expect(readCreateDraft()).toBeNull();
    // The open wizard is emptied too, and a save still pending cannot bring
    // the draft back while the database is locked.
    expect(screen.getByLabelText('Prénom *')).toHaveValue('');
    expect(writeCreateDraft({ ...EMPTY_PATIENT_FORM, firstName: 'Anne' }, Date.now())).toBe(false);
    expect(readCreateDraft()).toBeNull();
  });

  it('keeps what was typed just before the wizard was left', () => {
    installFakeCore();
    const view = renderWizard();
    type('Prénom *', 'Brouillon');
    // Left at once, before the half-second save.
    view.unmount();
    expect(readCreateDraft()?.form.firstName).toBe('Brouillon');
  });

  it('an earlier version left in the browser storage is removed', async () => {
    vi.resetModules();
    window.localStorage.setItem('patient-form:create-draft', JSON.stringify({ firstName: 'Anne', notes: 'confidentiel' }));
    await import('./draft');
    expect(window.localStorage.getItem('patient-form:create-draft')).toBeNull();
  });
});
