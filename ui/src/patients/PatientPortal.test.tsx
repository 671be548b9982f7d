import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { installFakeCore, refusal, type Handler } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { sessionListItem } from '@/test/rows';
import { PatientDetailScreen } from './PatientDetailScreen';

const PATIENT = { id: 7, first_name: 'Hélène', last_name: 'MARCHAND', email: 'helene@example.org' };

const INVOICED = sessionListItem(41, {
  patient_id: 7,
  date_start: '2026-03-02T10h00',
  billing_status: 'invoiced',
  invoice_number: 'F-2026-0041',
  invoice_file_path: 'invoices/2026/03/fact_F-2026-0041.pdf',
  billed_amount_minor: 6500,
  tariff_amount_minor: 6000,
});
const IN_CHF = sessionListItem(42, {
  patient_id: 7,
  billing_status: 'invoiced',
  invoice_number: 'F-2026-0042',
  invoice_file_path: 'invoices/2026/03/fact_F-2026-0042.pdf',
  currency: 'CHF',
});

const plan = (deposits: number, spaces: number) => ({
  deposit_count: deposits,
  spaces_to_create: spaces,
  patients: [{ patient_id: 7, patient_name: 'Hélène MARCHAND', invoice_count: deposits, will_create_space: spaces > 0 }],
});

function renderRecord(handlers: Record<string, Handler> = {}) {
  const core = installFakeCore({
    get_patient: () => PATIENT,
    get_patient_session_timeline: () => [],
    list_sessions: () => ({ items: [INVOICED, IN_CHF], total: 2, page: 1, page_size: 200 }),
    patient_has_portal_space: () => false,
    list_undeposited_portal_sessions: () => [41],
    preview_portal_deposit: () => plan(1, 1),
    ...handlers,
  });
  renderWithProviders(
    <Routes>
      <Route path="/patients/:id" element={<PatientDetailScreen />} />
    </Routes>,
    { route: '/patients/7' },
  );
  return core;
}

async function billingTab() {
  fireEvent.click(await screen.findByRole('tab', { name: 'Facturation' }));
  return screen.findByRole('tabpanel');
}

beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

describe('the patient portal on the patient record', () => {
  it('syncs: activation, then the appointments into the returned space', async () => {
    let space = false;
    const core = renderRecord({
      patient_has_portal_space: () => space,
      activate_patient_portal: () => {
        space = true;
        return { portal_patient_id: 'pp-9', portal_token_id: 'tok' };
      },
      push_portal_appointments: () => null,
    });
    expect(await screen.findByText("Pas d'espace patient")).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Espace patient' }));
    expect(await screen.findByText('Espace patient synchronisé')).toBeInTheDocument();
    expect(core.callsOf('activate_patient_portal')).toEqual([{ patientId: 7 }]);
    expect(core.callsOf('push_portal_appointments')).toEqual([{ portalPatientId: 'pp-9', patientId: 7 }]);
    expect(await screen.findByText('Espace patient créé')).toBeInTheDocument();
  });

  it.each([
    [{ Unauthorized: '[activate_patient_portal] unauthorized' }, 'Session expirée. Veuillez vous reconnecter.'],
    [{ Internal: '[activate_patient_portal] http error: status 500 — oops' }, "Erreur lors de la synchronisation avec l'espace patient"],
  ])('tells a failed sync apart from an expired login (%j)', async (value, text) => {
    const core = renderRecord({ activate_patient_portal: () => { throw refusal(value); } });
    fireEvent.click(await screen.findByRole('button', { name: 'Espace patient' }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(core.callsOf('push_portal_appointments')).toEqual([]);
  });

  it('offers no sync for a patient without an e-mail address', async () => {
    renderRecord({ get_patient: () => ({ ...PATIENT, email: '  ' }) });
    expect(await screen.findByRole('button', { name: 'Espace patient' })).toBeDisabled();
  });

  it('deposits one invoice after showing what will be sent and which space opens', async () => {
    const core = renderRecord({ upload_portal_invoice: () => null });
    const panel = await billingTab();
    const card = await within(panel).findByTestId('invoice-card-41');
    fireEvent.click(within(card).getByRole('button', { name: 'Envoyer au portail' }));
    const dialog = await screen.findByRole('dialog', { name: "Déposer sur l'espace patient" });
    expect(core.callsOf('preview_portal_deposit')).toEqual([{ sessionIds: [41] }]);
    expect(dialog).toHaveTextContent('1 facture · 1 espace créé');
    expect(dialog).toHaveTextContent('Un espace patient sera créé pour Hélène MARCHAND');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Déposer' }));
    expect(await screen.findByText("Facture envoyée à l'espace patient")).toBeInTheDocument();
    expect(core.callsOf('upload_portal_invoice')).toEqual([
      {
        patientId: 7,
        pdfPath: 'invoices/2026/03/fact_F-2026-0041.pdf',
        invoiceRef: 'F-2026-0041',
        amountMinor: 6500,
        currency: 'EUR',
        sessionDate: '2026-03-02',
      },
    ]);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('keeps the dialog open after a failed deposit, and cancelling forgets it', async () => {
    const core = renderRecord({ upload_portal_invoice: () => { throw refusal({ Internal: '[deposit_one_invoice] boom' }); } });
    const panel = await billingTab();
    fireEvent.click(within(await within(panel).findByTestId('invoice-card-41')).getByRole('button', { name: 'Envoyer au portail' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Déposer' }));
    expect(await screen.findByText("Erreur lors de l'envoi au portail")).toBeInTheDocument();
    expect(screen.getByRole('dialog')).toHaveTextContent('1 facture · 1 espace créé');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Annuler' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('upload_portal_invoice')).toHaveLength(1);
  });

  it('deposits the undeposited invoices in bulk and reports a partial run', async () => {
    const core = renderRecord({
      list_undeposited_portal_sessions: () => [41, 43, 44],
      preview_portal_deposit: () => plan(3, 0),
      upload_portal_invoices_bulk: () => ({ deposited: 1, skipped: 0, failed: 2 }),
    });
    const panel = await billingTab();
    const button = within(panel).getByRole('button', { name: 'Déposer les non-déposées' });
    await waitFor(() => expect(button).toBeEnabled());
    fireEvent.click(button);
    const dialog = await screen.findByRole('dialog');
    expect(dialog).toHaveTextContent('3 factures · aucun espace créé');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Déposer' }));
    expect(await screen.findByText('1 déposée(s), 0 sans facture ignorée(s), 2 échec(s)')).toBeInTheDocument();
    expect(core.callsOf('upload_portal_invoices_bulk')).toEqual([{ sessionIds: [41, 43, 44] }]);
  });

  it('offers no deposit of an invoice in another currency, and none when nothing is left', async () => {
    renderRecord({ list_undeposited_portal_sessions: () => [] });
    const panel = await billingTab();
    const card = await within(panel).findByTestId('invoice-card-42');
    const send = within(card).getByRole('button', { name: 'Envoyer au portail' });
    expect(send).toBeDisabled();
    expect(send).toHaveAttribute('title', "Dépôt sur le portail disponible uniquement en euros pour l'instant.");
    const bulk = within(panel).getByRole('button', { name: 'Déposer les non-déposées' });
    await waitFor(() => expect(bulk).toHaveAttribute('title', 'Aucune facture à déposer.'));
    expect(bulk).toBeDisabled();
  });
});
