import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TariffRow } from '@/api/tariffs';
import { setTransport } from '@/api/transport';
import { deferred, installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { tariffRow } from '@/test/rows';
import { TariffsSettingsPanel } from './TariffsSettingsPanel';
import { useDatabaseLockStore } from '@/stores/databaseLock';

// The tab reads once the database is open, as it is when the settings are shown.
beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: false }));

const NBSP = '\u00A0';
const type = (field: HTMLElement, value: string) => fireEvent.change(field, { target: { value } });

// Failed saves and deletions are logged to the console as warnings; the
// tests read the calls instead of letting them fill the output.
let consoleWarn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  consoleWarn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  consoleWarn.mockRestore();
  setTransport(undefined);
});

const tariff = tariffRow;

const seeded = () =>
  tariff({ legacy_id: 'default-cancellation-tariff', label: 'Cancellation (default)', amount: 0, amount_minor: 0, is_cancellation: true });

// A core holding `rows`: updates are applied so that reloads show them.
function coreWith(rows: TariffRow[], extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return installFakeCore({
    list_tariffs: () => rows.map((r) => ({ ...r })),
    create_tariff: (args) => {
      const input = args.input as Record<string, unknown>;
      const created = tariff({ ...(input as Partial<TariffRow>) });
      rows.push(created);
      return created;
    },
    update_tariff: (args) => {
      const input = args.input as TariffRow;
      const index = rows.findIndex((r) => r.id === input.id);
      rows[index] = { ...rows[index]!, ...input };
      return rows[index];
    },
    delete_tariff: (args) => {
      rows.splice(rows.findIndex((r) => r.id === args.id), 1);
      return null;
    },
    count_unpaid_unbilled_sessions: () => 0,
    apply_tariff_amount_to_sessions: () => 0,
    list_tariff_price_history: () => [],
    ...extra,
  });
}

async function cards() {
  const found = await screen.findAllByTestId('tariff-card');
  return found.map((card) => within(card).getByRole('heading').textContent);
}

function card(label: string) {
  return screen.getAllByTestId('tariff-card').find((c) => within(c).getByRole('heading').textContent === label)!;
}

async function openEdit(label: string) {
  await screen.findAllByTestId('tariff-card');
  fireEvent.click(within(card(label)).getByRole('button', { name: 'Modifier' }));
  return screen.findByRole('dialog', { name: 'Modifier le tarif' });
}

describe('the tariffs list', () => {
  it('shows skeletons while loading, then the cards in settings order with their state', async () => {
    const pending = deferred<TariffRow[]>();
    installFakeCore({ list_tariffs: () => pending.promise });
    renderWithProviders(<TariffsSettingsPanel />);
    expect(await screen.findByLabelText('Chargement des tarifs…')).toHaveAttribute('aria-busy', 'true');
    pending.resolve([
      seeded(),
      tariff({ label: 'C', is_used: true }),
      tariff({ label: 'A', is_active: false }),
      tariff({ label: 'B', is_default: true, amount: 72.5, amount_minor: 7250 }),
    ]);
    expect(await cards()).toEqual(['B', 'A', 'C', 'Annulation (par défaut)']);

    const b = card('B');
    expect(b).toHaveTextContent('72,50 €'); // white space normalised
    expect(within(b).getByText('Actif')).toBeInTheDocument();
    expect(within(b).getByText('Par défaut')).toBeInTheDocument();
    expect(within(card('A')).getByText('Inactif')).toBeInTheDocument();
    // A used tariff: no delete, the note instead.
    expect(within(card('C')).queryByRole('button', { name: 'Supprimer' })).toBeNull();
    expect(within(card('C')).getByText('Tarif utilisé : Suppression impossible')).toBeInTheDocument();
    // The seeded tariff: no history and no delete, no note either.
    const s = card('Annulation (par défaut)');
    expect(within(s).getByText('Annulation')).toBeInTheDocument();
    expect(within(s).queryByRole('button', { name: 'Historique' })).toBeNull();
    expect(within(s).queryByRole('button', { name: 'Supprimer' })).toBeNull();
    expect(within(s).queryByText('Tarif utilisé : Suppression impossible')).toBeNull();
    expect(within(b).getByRole('button', { name: 'Historique' })).toBeInTheDocument();
    expect(within(b).getByRole('button', { name: 'Supprimer' })).toBeInTheDocument();
  });

  it('shows the load failure with a retry, and an empty state that creates', async () => {
    let fail = true;
    installFakeCore({
      list_tariffs: () => {
        if (fail) throw refusal({ Database: 'sqlite error: disk I/O error' });
        return [];
      },
    });
    renderWithProviders(<TariffsSettingsPanel />);
    expect(await screen.findByText('Impossible de charger les tarifs')).toBeInTheDocument();
    expect(screen.getByText('sqlite error: disk I/O error')).toBeInTheDocument();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    expect(await screen.findByText('Aucun tarif disponible.')).toBeInTheDocument();
    const empty = screen.getByText('Créez votre premier tarif pour commencer à facturer vos séances.').parentElement!;
    fireEvent.click(within(empty).getByRole('button', { name: 'Créer un tarif' }));
    expect(await screen.findByRole('dialog', { name: 'Créer un tarif' })).toBeInTheDocument();
  });
});

describe('creating and cloning', () => {
  it('creates a tariff from the form and shows the duplicate refusal in the form', async () => {
    const rows = [seeded()];
    let refuse = false;
    const core = coreWith(rows);
    core.on('create_tariff', (args) => {
      if (refuse) throw refusal({ ValidationError: '[label_amount] a tariff with the same label and amount already exists' });
      const created = tariff(args.input as Partial<TariffRow>);
      rows.push(created);
      return created;
    });
    renderWithProviders(<TariffsSettingsPanel />);
    await screen.findAllByTestId('tariff-card');
    fireEvent.click(screen.getByRole('button', { name: 'Créer un tarif' }));
    const dialog = await screen.findByRole('dialog', { name: 'Créer un tarif' });
    expect(within(dialog).getByLabelText('Montant')).toHaveValue('50,00');
    type(within(dialog).getByLabelText('Libellé'), '  Séance individuelle ');
    type(within(dialog).getByLabelText('Libellé sur la facture (optionnel)'), ' Consultation ');
    const amount = within(dialog).getByLabelText('Montant');
    fireEvent.focus(amount);
    type(amount, '65,5');
    fireEvent.blur(amount);
    fireEvent.click(within(dialog).getByLabelText('Tarif par défaut'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('create_tariff')).toEqual([
      {
        input: {
          label: 'Séance individuelle',
          invoice_label: 'Consultation',
          amount: 65.5,
          amount_minor: 6550,
          currency: 'EUR',
          is_active: true,
          is_cancellation: false,
          is_default: true,
        },
      },
    ]);
    expect(await cards()).toContain('Séance individuelle');

    refuse = true;
    fireEvent.click(screen.getByRole('button', { name: 'Créer un tarif' }));
    const again = await screen.findByRole('dialog', { name: 'Créer un tarif' });
    type(within(again).getByLabelText('Libellé'), 'Séance individuelle');
    fireEvent.click(within(again).getByRole('button', { name: 'Enregistrer' }));
    expect(await within(again).findByRole('alert')).toHaveTextContent('Un tarif avec ce libellé et ce montant existe déjà.');
    expect(screen.getByRole('dialog', { name: 'Créer un tarif' })).toBeInTheDocument();
    expect(consoleWarn).toHaveBeenCalledWith('[TariffsPage] save tariff failed', expect.anything());
  });

  it('clones a tariff as a new, non-default tariff', async () => {
    const core = coreWith([tariff({ label: 'Séance', is_default: true, invoice_label: 'Suivi', currency: 'CHF' })]);
    renderWithProviders(<TariffsSettingsPanel />);
    await screen.findAllByTestId('tariff-card');
    fireEvent.click(within(card('Séance')).getByRole('button', { name: 'Dupliquer' }));
    const dialog = await screen.findByRole('dialog', { name: 'Créer un tarif' });
    expect(within(dialog).getByLabelText('Libellé')).toHaveValue('Séance (copie)');
    expect(within(dialog).getByLabelText('Tarif par défaut')).not.toBeChecked();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    await waitFor(() => expect(core.callsOf('create_tariff')).toHaveLength(1));
    expect(core.callsOf('create_tariff')[0]!.input).toMatchObject({
      label: 'Séance (copie)',
      invoice_label: 'Suivi',
      currency: 'CHF',
      amount: 60,
      is_default: false,
    });
    expect(core.callsOf('update_tariff')).toEqual([]);
  });

  it('checks the label and the bound before sending, and converts on a currency change', async () => {
    const core = coreWith([]);
    renderWithProviders(<TariffsSettingsPanel />);
    fireEvent.click(await screen.findByRole('button', { name: 'Créer un tarif' }));
    const dialog = await screen.findByRole('dialog', { name: 'Créer un tarif' });
    type(within(dialog).getByLabelText('Libellé'), '   ');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    expect(within(dialog).getByRole('alert')).toHaveTextContent('Veuillez renseigner un libellé et un montant valide.');

    type(within(dialog).getByLabelText('Libellé'), 'Séance');
    const amount = within(dialog).getByLabelText('Montant');
    fireEvent.focus(amount);
    type(amount, '1000,01');
    expect(within(dialog).getByRole('alert')).toHaveTextContent('Le montant doit être inférieur ou égal à 1000 EUR.');
    // Said of the amount field itself, not of the form at large.
    expect(amount).toHaveAccessibleDescription('Le montant doit être inférieur ou égal à 1000 EUR.');
    expect(amount).toHaveAttribute('aria-invalid', 'true');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    expect(within(dialog).getByRole('alert')).toHaveTextContent('Le montant doit être inférieur ou égal à 1000 EUR.');
    type(amount, '12,50');
    expect(within(dialog).queryByRole('alert')).toBeNull();
    fireEvent.blur(amount);

    fireEvent.change(within(dialog).getByLabelText('Devise'), { target: { value: 'MGA' } });
    expect(amount).toHaveValue('13');
    expect(core.callsOf('create_tariff')).toEqual([]);
  });

  it('asks before closing a modified form, not an unmodified one', async () => {
    coreWith([]);
    renderWithProviders(<TariffsSettingsPanel />);
    fireEvent.click(await screen.findByRole('button', { name: 'Créer un tarif' }));
    let dialog = await screen.findByRole('dialog', { name: 'Créer un tarif' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Annuler' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    fireEvent.click(screen.getAllByRole('button', { name: 'Créer un tarif' })[0]!);
    dialog = await screen.findByRole('dialog', { name: 'Créer un tarif' });
    type(within(dialog).getByLabelText('Libellé'), 'Brouillon');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Annuler' }));
    const confirm = await screen.findByRole('dialog', { name: 'Abandonner les modifications\u202f?' });
    fireEvent.click(within(confirm).getByRole('button', { name: 'Annuler' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Abandonner les modifications\u202f?' })).toBeNull());
    expect(screen.getByRole('dialog', { name: 'Créer un tarif' })).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Annuler' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Abandonner les modifications\u202f?' })).getByRole('button', { name: 'Abandonner' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });
});

describe('editing', () => {
  it('changes a label without asking about sessions', async () => {
    const rows = [tariff({ label: 'Séance' })];
    const core = coreWith(rows, { count_unpaid_unbilled_sessions: () => 3 });
    renderWithProviders(<TariffsSettingsPanel />);
    const dialog = await openEdit('Séance');
    type(within(dialog).getByLabelText('Libellé'), 'Séance de suivi');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('update_tariff')[0]!.input).toMatchObject({ id: rows[0]!.id, label: 'Séance de suivi', amount: 60 });
    expect(core.callsOf('count_unpaid_unbilled_sessions')).toEqual([]);
    expect(await cards()).toEqual(['Séance de suivi']);
  });

  it('offers to carry a new amount over to the open sessions, and applies it on yes', async () => {
    const rows = [tariff({ label: 'Séance' })];
    const id = rows[0]!.id;
    const core = coreWith(rows, { count_unpaid_unbilled_sessions: () => 3, apply_tariff_amount_to_sessions: () => 3 });
    renderWithProviders(<TariffsSettingsPanel />);
    const dialog = await openEdit('Séance');
    const amount = within(dialog).getByLabelText('Montant');
    fireEvent.focus(amount);
    type(amount, '65');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    const offer = await screen.findByRole('dialog', { name: 'Appliquer le nouveau montant\u202f?' });
    expect(offer).toHaveTextContent('Il y a 3 séance(s) non facturée(s) et non payée(s) utilisant ce tarif.');
    expect(core.callsOf('count_unpaid_unbilled_sessions')).toEqual([{ tariffId: id }]);
    fireEvent.click(within(offer).getByRole('button', { name: 'Oui' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('apply_tariff_amount_to_sessions')).toEqual([{ tariffId: id, amount: 65 }]);
  });

  it('opens no offer when no open session uses the tariff, and closes it on no', async () => {
    const rows = [tariff({ label: 'Séance' }), tariff({ label: 'Suivi' })];
    let count = 0;
    const core = coreWith(rows, { count_unpaid_unbilled_sessions: () => count });
    renderWithProviders(<TariffsSettingsPanel />);
    let dialog = await openEdit('Séance');
    let amount = within(dialog).getByLabelText('Montant');
    fireEvent.focus(amount);
    type(amount, '70');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('count_unpaid_unbilled_sessions')).toHaveLength(1);

    count = 2;
    dialog = await openEdit('Suivi');
    amount = within(dialog).getByLabelText('Montant');
    fireEvent.focus(amount);
    type(amount, '80');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    const offer = await screen.findByRole('dialog', { name: 'Appliquer le nouveau montant\u202f?' });
    fireEvent.click(within(offer).getByRole('button', { name: 'Non' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('apply_tariff_amount_to_sessions')).toEqual([]);
  });

  it('keeps the form open when counting fails after the update', async () => {
    coreWith([tariff({ label: 'Séance' })], {
      count_unpaid_unbilled_sessions: () => {
        throw refusal({ Database: 'sqlite error: database is locked' });
      },
    });
    renderWithProviders(<TariffsSettingsPanel />);
    const dialog = await openEdit('Séance');
    const amount = within(dialog).getByLabelText('Montant');
    fireEvent.focus(amount);
    type(amount, '65');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('sqlite error: database is locked');
    expect(screen.queryByRole('dialog', { name: 'Appliquer le nouveau montant\u202f?' })).toBeNull();
  });

  it('locks amount, currency and activity of the seeded tariff, and label and category of a used one', async () => {
    const rows = [seeded(), tariff({ label: 'Séance', is_used: true })];
    const core = coreWith(rows);
    renderWithProviders(<TariffsSettingsPanel />);
    let dialog = await openEdit('Annulation (par défaut)');
    expect(within(dialog).getByLabelText('Devise')).toBeDisabled();
    expect(within(dialog).getByLabelText('Montant')).toBeDisabled();
    expect(within(dialog).getByLabelText('Tarif actif')).toBeDisabled();
    expect(within(dialog).getByLabelText("Tarif d'annulation")).toBeDisabled();
    expect(within(dialog).getByLabelText('Libellé')).toBeEnabled();
    expect(within(dialog).getByLabelText('Tarif par défaut')).toBeEnabled();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Annuler' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    dialog = await openEdit('Séance');
    expect(within(dialog).getByLabelText('Libellé')).toBeDisabled();
    expect(within(dialog).getByLabelText("Tarif d'annulation")).toBeDisabled();
    expect(within(dialog).getByLabelText('Montant')).toBeEnabled();
    fireEvent.click(within(dialog).getByLabelText('Tarif actif'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer' }));
    await waitFor(() => expect(core.callsOf('update_tariff')).toHaveLength(1));
    expect(core.callsOf('update_tariff')[0]!.input).toMatchObject({ is_cancellation: false, is_active: false });
  });
});

describe('deleting and the price history', () => {
  it('deletes after confirmation, and keeps the confirmation with a toast on refusal', async () => {
    const rows = [tariff({ label: 'Séance', amount_minor: 6000 }), tariff({ label: 'Bilan' })];
    const seanceId = rows[0]!.id;
    const core = coreWith(rows);
    renderWithProviders(<TariffsSettingsPanel />);
    await screen.findAllByTestId('tariff-card');
    fireEvent.click(within(card('Séance')).getByRole('button', { name: 'Supprimer' }));
    let confirm = await screen.findByRole('dialog', { name: 'Supprimer ce tarif\u202f?' });
    expect(confirm).toHaveTextContent('Supprimer le tarif « Séance » (60,00 €) ? Cette action est irréversible.');
    fireEvent.click(within(confirm).getByRole('button', { name: 'Supprimer' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('delete_tariff')).toEqual([{ id: seanceId }]);
    expect(await cards()).toEqual(['Bilan']);

    core.on('delete_tariff', () => {
      throw refusal({ ValidationError: '[id] cannot delete a tariff that has already been used in a session' });
    });
    fireEvent.click(within(card('Bilan')).getByRole('button', { name: 'Supprimer' }));
    confirm = await screen.findByRole('dialog', { name: 'Supprimer ce tarif\u202f?' });
    fireEvent.click(within(confirm).getByRole('button', { name: 'Supprimer' }));
    expect(await screen.findByText('Ce tarif a déjà été utilisé et ne peut pas être supprimé.')).toBeInTheDocument();
    expect(screen.getByRole('dialog', { name: 'Supprimer ce tarif\u202f?' })).toBeInTheDocument();
    expect(consoleWarn).toHaveBeenCalledWith('[TariffsPage] delete tariff failed', expect.anything());
  });

  it('lists the recorded amounts in the current currency, newest first as received', async () => {
    const mga = tariff({ label: 'Séance', currency: 'MGA', amount: 40000, amount_minor: 40000 });
    const core = coreWith([mga], {
      list_tariff_price_history: () => [
        { id: 2, tariff_id: mga.id, amount: 40000, changed_at: '2026-03-05T09:00:00+00:00' },
        { id: 1, tariff_id: mga.id, amount: 30000.4, changed_at: 'not a date' },
      ],
    });
    renderWithProviders(<TariffsSettingsPanel />);
    await screen.findAllByTestId('tariff-card');
    fireEvent.click(within(card('Séance')).getByRole('button', { name: 'Historique' }));
    const dialog = await screen.findByRole('dialog', { name: 'Historique des prix' });
    const items = await within(dialog).findAllByRole('listitem');
    expect(items.map((li) => li.textContent)).toEqual([`5 mars 2026${'40\u202F000'}${NBSP}MGA`, `—30\u202F000${NBSP}MGA`]);
    expect(core.callsOf('list_tariff_price_history')).toEqual([{ tariffId: mga.id }]);
  });

  it('says so when the history cannot be read, or is empty', async () => {
    const rows = [tariff({ label: 'Séance' }), tariff({ label: 'Bilan' })];
    coreWith(rows, {
      list_tariff_price_history: (args) => {
        if (args.tariffId === rows[0]!.id) throw refusal({ Database: 'sqlite error' });
        return [];
      },
    });
    renderWithProviders(<TariffsSettingsPanel />);
    await screen.findAllByTestId('tariff-card');
    fireEvent.click(within(card('Séance')).getByRole('button', { name: 'Historique' }));
    let dialog = await screen.findByRole('dialog', { name: 'Historique des prix' });
    expect(await within(dialog).findByRole('alert')).toHaveTextContent("Impossible de charger l'historique.");
    fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    fireEvent.click(within(card('Bilan')).getByRole('button', { name: 'Historique' }));
    dialog = await screen.findByRole('dialog', { name: 'Historique des prix' });
    expect(await within(dialog).findByText('Aucun historique disponible.')).toBeInTheDocument();
  });
});
