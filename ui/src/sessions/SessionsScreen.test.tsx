import { useQueryClient } from '@tanstack/react-query';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { queryKeys } from '@/api/queryClient';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { BillingTrackingScreen } from '@/invoices/BillingTrackingScreen';
import { deferred, installFakeCore, refusal, type FakeCore } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { sessionListItem } from '@/test/rows';
import { SessionsRoute } from './SessionsRoute';
import { editRow } from './SessionsScreen';
import type { SessionListItem } from './types';

function row(id: number, changes: Partial<SessionListItem> = {}): SessionListItem {
  return sessionListItem(id, { date_start: `2026-01-${String((id % 28) + 1).padStart(2, '0')}T10h00`, ...changes });
}

const PATIENTS = [
  { id: 1, first_name: 'Alice', last_name: 'MARTIN', email: 'alice@example.org', default_tariff_id: null },
  { id: 2, first_name: 'Bernard', last_name: 'DUBOIS', email: null, default_tariff_id: null },
];

// A core holding `rows`, paging them as list_sessions does.
function coreWith(rows: SessionListItem[], extra: Parameters<typeof installFakeCore>[0] = {}): FakeCore {
  return installFakeCore({
    list_sessions: ({ query }) => {
      const q = query as { page: number; page_size: number };
      const start = (q.page - 1) * q.page_size;
      return { items: rows.slice(start, start + q.page_size), total: rows.length, page: q.page, page_size: q.page_size };
    },
    get_all_patients: () => PATIENTS,
    list_tariffs: () => [],
    get_payment_methods: () => ['Espèces', 'Chèque'],
    ...extra,
  });
}

let location = '';
let pathname = '';
function LocationProbe() {
  const here = useLocation();
  location = here.search;
  pathname = here.pathname;
  return null;
}

const renderScreen = (route = '/sessions') =>
  renderWithProviders(
    <>
      <SessionsRoute />
      <LocationProbe />
    </>,
    { route },
  );

const lastQuery = (core: FakeCore) => core.callsOf('list_sessions').at(-1)?.query as Record<string, unknown>;

beforeEach(() => {
  useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
});

afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

describe('the sessions screen and its address', () => {
  it('starts from the address, writes every change back, and keeps the page when filtering', async () => {
    const core = coreWith(Array.from({ length: 25 }, (_, i) => row(i + 1)));
    renderScreen('/sessions?modality=remote&page=2&search=dup');
    await waitFor(() => expect(lastQuery(core)).toMatchObject({ modality: 'remote', page: 2, search: 'dup', page_size: 10 }));
    // A search unfolds the advanced filters.
    expect(screen.getByLabelText('Modalité')).toHaveValue('remote');
    expect(location).toBe('?modality=remote&search=dup&sortBy=date&sortOrder=desc&page=2');

    fireEvent.change(screen.getByLabelText('Paiement'), { target: { value: 'unpaid' } });
    await waitFor(() => expect(location).toBe('?modality=remote&paymentStatus=unpaid&search=dup&sortBy=date&sortOrder=desc&page=2'));
    await waitFor(() => expect(lastQuery(core)).toMatchObject({ payment_status: 'unpaid', page: 2 }));

    fireEvent.click(screen.getByRole('button', { name: 'Patient' }));
    await waitFor(() => expect(location).toContain('sortBy=patient&sortOrder=asc'));
    expect(screen.getByRole('columnheader', { name: /Patient/ })).toHaveAttribute('aria-sort', 'ascending');

    fireEvent.change(screen.getByRole('searchbox'), { target: { value: '  dubois ' } });
    await waitFor(() => expect(lastQuery(core)).toMatchObject({ search: 'dubois' }));

    fireEvent.click(screen.getByRole('button', { name: 'Réinitialiser' }));
    await waitFor(() => expect(location).toBe('?sortBy=patient&sortOrder=asc&page=1'));
  });

  it('keeps a modality alone folded and consumes the start action', async () => {
    coreWith([row(1)]);
    renderScreen('/sessions?modality=remote&action=create&patientId=2');
    expect(await screen.findByRole('dialog', { name: 'Nouvelle séance' })).toBeInTheDocument();
    expect(screen.queryByLabelText('Modalité', { selector: '#filter-modality' })).toBeNull();
    await waitFor(() => expect(location).toBe('?modality=remote&sortBy=date&sortOrder=desc&page=1'));
  });

  it('pages within the total and shows the empty text on a page past the end', async () => {
    const core = coreWith(Array.from({ length: 12 }, (_, i) => row(i + 1)));
    renderScreen('/sessions?page=3');
    expect(await screen.findByText('Aucune séance ne correspond à vos filtres actuels.')).toBeInTheDocument();
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(lastQuery(core).page).toBe(3);
  });

  it.each([
    ['/sessions', 'Aucune séance pour le moment', true],
    ['/sessions?search=zz', 'Aucune séance ne correspond à vos filtres actuels.', false],
    ['/sessions?modality=remote', 'Aucune séance ne correspond à vos filtres actuels.', false],
  ])('an empty list at %s says %j', async (route, text, offersToAdd) => {
    coreWith([]);
    renderScreen(route);
    expect(await screen.findByText(text)).toBeInTheDocument();
    // Only the true empty practice offers to add its first session.
    expect(screen.getAllByRole('button', { name: 'Ajouter une séance' })).toHaveLength(offersToAdd ? 2 : 1);
  });

  it('asks for the patients once across visits, and again after a write to them', async () => {
    const core = coreWith([row(1)]);
    function Visits() {
      const [shown, setShown] = useState(true);
      const client = useQueryClient();
      return (
        <>
          <button type="button" onClick={() => setShown((s) => !s)}>
            switch screen
          </button>
          <button type="button" onClick={() => void client.invalidateQueries({ queryKey: queryKeys.patients.all })}>
            patient saved
          </button>
          {shown ? <SessionsRoute /> : null}
        </>
      );
    }
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      renderWithProviders(<Visits />, { route: '/sessions' });
      await screen.findByTestId('session-row-1');
      fireEvent.click(screen.getByRole('button', { name: 'switch screen' }));
      // Back an hour later.
      vi.setSystemTime(Date.now() + 3_600_000);
      fireEvent.click(screen.getByRole('button', { name: 'switch screen' }));
      await screen.findByTestId('session-row-1');
      expect(core.callsOf('get_all_patients')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
    fireEvent.click(screen.getByRole('button', { name: 'patient saved' }));
    await waitFor(() => expect(core.callsOf('get_all_patients')).toHaveLength(2));
  });

  it('shows the error line when the list cannot be read', async () => {
    coreWith([], { list_sessions: () => { throw refusal({ Database: '[list_sessions] boom' }); } });
    renderScreen();
    expect(await screen.findByRole('alert')).toHaveTextContent('Impossible de charger les séances');
  });
});

describe('bulk actions of the sessions screen', () => {
  it('reports the sessions the core skipped', async () => {
    const core = coreWith([row(1), row(2), row(3)], {
      bulk_update_sessions_modality: () => ({ updated: 1, skipped: 1 }),
    });
    renderScreen();
    const first = await screen.findByTestId('session-row-1');
    fireEvent.click(within(first).getByRole('checkbox'));
    fireEvent.click(within(screen.getByTestId('session-row-3')).getByRole('checkbox'));
    expect(screen.getByText('Sélection : 2')).toBeInTheDocument();
    await openMenu('Modalité');
    fireEvent.click(await screen.findByRole('menuitem', { name: 'À distance' }));
    expect(await screen.findByText('1 séance(s) mise(s) à jour, 1 ignorée(s) (séances déjà facturées).')).toBeInTheDocument();
    expect(core.callsOf('bulk_update_sessions_modality')).toEqual([{ sessionIds: [1, 3], modality: 'remote' }]);
    expect(screen.getByText('Sélection : 0')).toBeInTheDocument();
  });

  it('applies a payment to every filtered session less the unticked ones', async () => {
    const rows = Array.from({ length: 250 }, (_, i) => row(i + 1));
    const core = coreWith(rows, { update_sessions_payment_status: () => null });
    renderScreen();
    await screen.findByTestId('session-row-1');
    fireEvent.click(screen.getByRole('button', { name: 'Sélectionner les 250 séances filtrées' }));
    expect(screen.getByText('Portée filtrée : 250')).toBeInTheDocument();
    fireEvent.click(within(screen.getByTestId('session-row-1')).getByRole('checkbox'));
    fireEvent.click(within(screen.getByTestId('session-row-2')).getByRole('checkbox'));
    expect(screen.getByText('Portée : 250 filtrées (hors 2)')).toBeInTheDocument();
    await openMenu('Paiement');
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Impayé' }));
    expect(await screen.findByText('248 séance(s) mise(s) à jour.')).toBeInTheDocument();
    const [call] = core.callsOf('update_sessions_payment_status');
    expect(call!.paymentStatus).toBe('unpaid');
    expect((call!.sessionIds as number[]).length).toBe(248);
    expect(call!.sessionIds).not.toContain(1);
    const pages = core.callsOf('list_sessions').filter((c) => (c.query as { page_size: number }).page_size === 100);
    expect(pages.map((c) => (c.query as { page: number }).page)).toEqual([1, 2, 3]);
  });

  // 25 sessions on three pages; the even ones have no tariff.
  const billingRows = Array.from({ length: 25 }, (_, i) =>
    row(i + 1, { tariff_label: (i + 1) % 2 === 0 ? null : 'Séance', tariff_amount_minor: (i + 1) % 2 === 0 ? null : 6000 }),
  );
  const nextPage = () => fireEvent.click(screen.getByRole('button', { name: 'Suivant' }));

  it.each([
    [
      'every filtered session but the unticked one',
      async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Sélectionner les 25 séances filtrées' }));
        fireEvent.click(within(screen.getByTestId('session-row-1')).getByRole('checkbox'));
      },
      // The 13 odd sessions with a tariff, less session 1.
      Array.from({ length: 12 }, (_, i) => 2 * i + 3),
    ],
    [
      'sessions ticked on two pages',
      async () => {
        fireEvent.click(within(screen.getByTestId('session-row-1')).getByRole('checkbox'));
        fireEvent.click(within(screen.getByTestId('session-row-2')).getByRole('checkbox'));
        nextPage();
        fireEvent.click(within(await screen.findByTestId('session-row-13')).getByRole('checkbox'));
        nextPage();
        fireEvent.click(within(await screen.findByTestId('session-row-25')).getByRole('checkbox'));
      },
      [1, 13, 25],
    ],
  ])('bills %s, whatever page is shown', async (_scope, choose, billed) => {
    const core = coreWith(billingRows, {
      get_invoice_settings: () => ({ use_libreoffice: true, open_invoice_after_generate: false }),
      get_session_profile: ({ id }) => {
        const found = billingRows.find((r) => r.session_id === id)!;
        return { ...found, id: found.session_id };
      },
      generate_invoices: ({ sessionIds }) => ({
        generated_count: (sessionIds as number[]).length,
        output_files: [],
        output_dir: '',
        invoice_numbers: [],
        warnings: [],
        missing_fields: [],
      }),
    });
    renderScreen();
    await screen.findByTestId('session-row-1');
    await choose();
    fireEvent.click(screen.getByRole('button', { name: 'Facturer' }));
    const prompt = await screen.findByRole('dialog', { name: 'Confirmer la génération de facture' });
    expect(within(prompt).getByText(`Séances à facturer (${billed.length})`)).toBeInTheDocument();
    fireEvent.click(within(prompt).getByRole('button', { name: 'Générer la facture' }));
    await waitFor(() => expect(core.callsOf('generate_invoices')).toHaveLength(1));
    expect(core.callsOf('generate_invoices')[0]!.sessionIds).toEqual(billed);
  });

  it("shows the page's box in the mixed state while part of the page is selected", async () => {
    coreWith([row(1), row(2), row(3)]);
    renderScreen();
    const page = await screen.findByRole('checkbox', { name: 'Sélectionner toutes les séances de la page' });
    expect(page).toHaveProperty('indeterminate', false);
    fireEvent.click(within(screen.getByTestId('session-row-2')).getByRole('checkbox'));
    expect(page).toHaveProperty('indeterminate', true);
    expect(page).not.toBeChecked();
    fireEvent.click(page);
    expect(page).toHaveProperty('indeterminate', false);
    expect(page).toBeChecked();
  });

  it('refuses to edit an invoiced row with a toast, and loads nothing', async () => {
    const core = coreWith([]);
    renderScreen();
    const handleEdit = vi.fn();
    act(() => editRow(row(4, { billing_status: 'invoiced', invoice_number: 'F-2026-004' }), handleEdit));
    expect(await screen.findByText('Cette séance est facturée et ne peut plus être modifiée.')).toBeInTheDocument();
    expect(handleEdit).not.toHaveBeenCalled();
    editRow(row(5), handleEdit);
    expect(handleEdit).toHaveBeenCalledWith('5');
    expect(core.callsOf('get_session')).toEqual([]);
  });

  it('refuses "paid" inline for a row without tariff without asking the core', async () => {
    const core = coreWith([row(1)], { update_sessions_payment_status: () => null });
    renderScreen();
    const line = await screen.findByTestId('session-row-1');
    fireEvent.change(within(line).getByLabelText('Paiement'), { target: { value: 'paid' } });
    expect(await screen.findByText('Pour marquer la séance comme payée, sélectionnez d\'abord un tarif.')).toBeInTheDocument();
    expect(core.callsOf('update_sessions_payment_status')).toEqual([]);
  });

  it('toggles a modality and undoes it', async () => {
    const core = coreWith([row(1)], { update_session: () => ({}) });
    renderScreen();
    const line = await screen.findByTestId('session-row-1');
    fireEvent.click(within(line).getByRole('button', { name: 'Passer à distance' }));
    expect(await screen.findByText('Modalité mise à jour.')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    expect(await screen.findByText('Modalité rétablie.')).toBeInTheDocument();
    expect(core.callsOf('update_session').map((c) => (c.input as { modality: string }).modality)).toEqual(['remote', 'in_person']);
  });
});

describe('opening a session from the list', () => {
  // Where a double click lands in a row, and whether it opens the session.
  it.each([
    ['its date', true, (line: HTMLElement) => within(line).getByText('10:00')],
    ['its status', true, (line: HTMLElement) => within(line).getByText('Réalisée')],
    ['its box', false, (line: HTMLElement) => within(line).getByRole('checkbox')],
    ["the patient's name", false, (line: HTMLElement) => within(line).getByRole('link')],
    ['the modality toggle', false, (line: HTMLElement) => within(line).getByRole('button', { name: 'Passer à distance' })],
    ['the payment select', false, (line: HTMLElement) => within(line).getByLabelText('Paiement')],
    ['the tariff select', false, (line: HTMLElement) => within(line).getByLabelText('Tarif')],
    ['the menu button', false, (line: HTMLElement) => within(line).getByRole('button', { name: "Plus d'actions" })],
  ])('a double click on %s opens the session: %s', async (_where, opens, target) => {
    coreWith([row(3)]);
    renderScreen('/sessions?status=completed&sortBy=patient&page=1');
    const line = await screen.findByTestId('session-row-3');
    await act(async () => {
      fireEvent.doubleClick(target(line));
    });
    if (opens) await waitFor(() => expect(pathname).toBe('/sessions/3'));
    else expect(pathname).toBe('/sessions');
  });

  it('carries the list as it stands, so that Back returns to it', async () => {
    coreWith([row(3)]);
    renderScreen('/sessions?modality=remote&search=mar&sortBy=patient&sortOrder=asc&page=1');
    const line = await screen.findByTestId('session-row-3');
    fireEvent.click(within(line).getByRole('button', { name: 'Ouvrir la fiche séance' }));
    await waitFor(() => expect(pathname).toBe('/sessions/3'));
    expect(location).toBe('?modality=remote&search=mar&sortBy=patient&sortOrder=asc&page=1');
  });

  it('from the billing screen, carries its filters and its fixed billing status', async () => {
    coreWith([row(4, { payment_status: 'paid' })]);
    renderWithProviders(
      <>
        <BillingTrackingScreen />
        <LocationProbe />
      </>,
      { route: '/billing-tracking' },
    );
    const line = await screen.findByTestId('session-row-4');
    fireEvent.doubleClick(within(line).getByText('Réalisée'));
    await waitFor(() => expect(pathname).toBe('/sessions/4'));
    expect(location).toBe('?paymentStatus=paid&billingStatus=pending&sortBy=date&sortOrder=desc&page=1');
  });
});

describe('the row menu', () => {
  const invoiced = { billing_status: 'invoiced', invoice_number: 'F-2026-0004', invoice_file_path: '/f/F-2026-0004.pdf', tariff_label: 'Séance' };
  it.each([
    ['a session to bill', {}, ['Facturer', 'Ouvrir facture', 'Modifier la séance', 'Supprimer'], []],
    [
      'an invoiced session',
      invoiced,
      ['Régénérer la facture', 'Ouvrir facture', 'Envoyer par email', "Déposer sur l'espace patient", 'Modifier la séance', 'Supprimer'],
      ['Modifier la séance', 'Supprimer'],
    ],
  ])('of %s offers its actions in order', async (_what, changes, names, disabled) => {
    coreWith([row(4, changes)]);
    renderScreen();
    const line = await screen.findByTestId('session-row-4');
    await openMenuIn(line);
    const items = await screen.findAllByRole('menuitem');
    expect(items.map((item) => item.textContent)).toEqual(names);
    expect(items.filter((item) => item.hasAttribute('data-disabled')).map((item) => item.textContent)).toEqual(disabled);
  });

  it('bills an invoiced session again on its own, and offers no second generation while one runs', async () => {
    const generation = deferred();
    const core = coreWith([row(4, invoiced)], {
      get_invoice_settings: () => ({ use_libreoffice: true, open_invoice_after_generate: false }),
      generate_invoices: () => generation.promise,
    });
    renderScreen();
    const line = await screen.findByTestId('session-row-4');
    await openMenuIn(line);
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Régénérer la facture' }));
    const prompt = await screen.findByRole('dialog', { name: 'Confirmer la génération de facture' });
    fireEvent.click(within(prompt).getByRole('button', { name: 'Générer la facture' }));
    await waitFor(() => expect(core.callsOf('generate_invoices')).toEqual([{ sessionIds: [4], mode: 'final' }]));

    await openMenuIn(line);
    expect(await screen.findByRole('menuitem', { name: 'Facturation...' })).toHaveAttribute('data-disabled');
    await act(async () => {
      generation.resolve({ generated_count: 1, output_files: [], output_dir: '', invoice_numbers: [], warnings: [], missing_fields: [] });
    });
    expect(await screen.findByText('1 facture générée.')).toBeInTheDocument();
  });
});

async function openMenuIn(line: HTMLElement) {
  const trigger = within(line).getByRole('button', { name: "Plus d'actions" });
  await act(async () => {
    fireEvent.pointerDown(trigger, { button: 0, ctrlKey: false, pointerType: 'mouse' });
  });
}

// Radix menus open on the pointer going down.
async function openMenu(name: string) {
  const trigger = screen.getByRole('button', { name });
  await act(async () => {
    fireEvent.pointerDown(trigger, { button: 0, ctrlKey: false, pointerType: 'mouse' });
  });
}
