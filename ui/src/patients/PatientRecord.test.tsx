import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { useNavigationStore } from '@/stores/navigation';
import { installFakeCore, refusal, type Handler } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { PatientDetailScreen, PatientNotesRoute } from './PatientDetailScreen';
import type { PatientSessionTimelineEntry } from './types';

// The rich-text editor has its own tests; here it is a plain text area with
// the same value and change contract.
vi.mock('@/sessions/notes/SessionNotesEditor', () => ({
  default: ({ value, onChange, label }: { value: string; onChange: (html: string) => void; label?: string }) => (
    <textarea aria-label={label} value={value} onChange={(event) => onChange(event.target.value)} />
  ),
}));

const PATIENT = {
  id: 7,
  first_name: 'Hélène',
  last_name: 'MARCHAND',
  preferred_first_name: 'Lena',
  email: 'helene@example.org',
  phone: '06 11 22 33 44',
  birth_date: '1990-05-04',
  default_tariff_id: 2,
  mutuelle_sessions: 6,
};

const session = (id: number, date: string, extra: Partial<PatientSessionTimelineEntry> = {}): PatientSessionTimelineEntry => ({
  session_id: id,
  date_start: date,
  status: 'completed',
  modality: 'in_person',
  payment_status: 'unpaid',
  duration_min: 50,
  note_full: null,
  ...extra,
});

// Newest first, as the core sends it.
const TIMELINE = [
  session(33, '2026-03-31T10h00', { status: 'to_do', modality: 'remote', note_full: 'Note du 31' }),
  session(22, '2026-03-21T10h00', { payment_status: 'paid', note_full: 'Note du 21' }),
  session(11, '2026-03-01T09h30', { status: 'no_show' }),
];

function Where() {
  const location = useLocation();
  return <p data-testid="where">{`${location.pathname}${location.search}`}</p>;
}

function renderAt(route: string, handlers: Record<string, Handler> = {}) {
  const core = installFakeCore({
    get_patient: () => PATIENT,
    get_patient_session_timeline: () => TIMELINE,
    get_patient_billing_summary: () => ({
      revenue_total: 120,
      revenue_ytd: 60,
      unpaid_amount: 65,
      unpaid_count: 1,
      mutuelle_total: 6,
      mutuelle_used_ytd: 3,
      mutuelle_remaining: 3,
      sessions_to_bill: 2,
      per_currency: [
        { currency: 'CHF', revenue_total: 60, revenue_ytd: 60, unpaid_amount: 0, unpaid_count: 0 },
        { currency: 'EUR', revenue_total: 60, revenue_ytd: 0, unpaid_amount: 65, unpaid_count: 1 },
      ],
    }),
    list_tariffs: () => [{ id: 2, label: 'Séance', amount: 65, is_active: true, is_cancellation: false }],
    get_all_patients: () => [],
    ...handlers,
  });
  renderWithProviders(
    <Routes>
      <Route path="/patients/:id" element={<PatientDetailScreen />} />
      <Route path="/patients/:id/notes" element={<PatientNotesRoute />} />
      <Route path="*" element={<Where />} />
    </Routes>,
    { route },
  );
  return core;
}

beforeEach(() => {
  useDatabaseLockStore.setState({ isDatabaseUnlocked: true });
  useNavigationStore.getState().resetPatientNavigation();
});
afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

describe('the patient record', () => {
  it('shows the header, the history and the summary', async () => {
    renderAt('/patients/7');
    expect(screen.getByText('Chargement du patient…')).toBeInTheDocument();
    expect(await screen.findByRole('heading', { level: 1, name: 'Lena MARCHAND' })).toBeInTheDocument();
    expect(screen.getByText('helene@example.org')).toBeInTheDocument();
    expect(screen.getByText('Né(e) le 04/05/1990')).toBeInTheDocument();
    expect(await screen.findByText('3 séances')).toBeInTheDocument();
    expect(screen.getByText('Actif')).toBeInTheDocument();
    expect(await screen.findByText('Mutuelle · 3 restantes')).toBeInTheDocument();

    const rows = within(screen.getByRole('table')).getAllByRole('row').slice(1);
    expect(rows.map((row) => row.textContent)).toEqual([
      '31/03/2026 · 10:00 · 50 minVisioÀ venirImpayée',
      '21/03/2026 · 10:00 · 50 minCabinetRéaliséePayée',
      '01/03/2026 · 09:30 · 50 minCabinetAbsenceImpayée',
    ]);
    expect(screen.getByText('Suivi en cours depuis le 01/03/2026 — 3 séances')).toBeInTheDocument();
    expect(screen.getByText('une séance tous les ~15 jours')).toBeInTheDocument();
    expect(await screen.findByText('65,00 €')).toBeInTheDocument();
    expect(screen.getByText('3 restantes sur 6/an')).toBeInTheDocument();
    expect(screen.getByText('Dossier chiffré localement')).toBeInTheDocument();
    expect(useNavigationStore.getState()).toMatchObject({ patientView: 'edit', selectedPatientId: '7' });
  });

  it('with a single session is new, with no frequency', async () => {
    renderAt('/patients/7', {
      get_patient_session_timeline: () => [TIMELINE[2]],
      get_patient_billing_summary: () => ({
        revenue_total: 0,
        revenue_ytd: 0,
        unpaid_amount: 0,
        unpaid_count: 0,
        mutuelle_total: 6,
        mutuelle_used_ytd: 6,
        mutuelle_remaining: 0,
        sessions_to_bill: 0,
        per_currency: [],
      }),
      list_tariffs: () => { throw refusal('Command list_tariffs not found'); },
    });
    expect(await screen.findByText('1 séance')).toBeInTheDocument();
    expect(screen.getByText('Nouveau')).toBeInTheDocument();
    expect(screen.queryByText(/Mutuelle ·/)).toBeNull();
    const summary = screen.getByRole('heading', { name: 'Synthèse' }).closest('.card') as HTMLElement;
    expect(within(summary).getByText('Suivi en cours depuis le 01/03/2026 — 1 séance')).toBeInTheDocument();
    expect(within(summary).getByText('01/03/2026')).toBeInTheDocument();
    // Frequency and rate unknown.
    expect(within(summary).getAllByText('—')).toHaveLength(2);
    expect(within(summary).getByText('0 restante sur 6/an')).toBeInTheDocument();
  });

  it('shows the billing figures in each currency, never added together', async () => {
    renderAt('/patients/7');
    fireEvent.click(await screen.findByRole('tab', { name: 'Facturation' }));
    const panel = await screen.findByRole('tabpanel');
    const card = (label: string) => within(panel).getByText(label).closest('.stat-card') as HTMLElement;
    // Invoiced: collected plus pending, per currency.
    await waitFor(() => expect(card('Facturé sur la période')).toHaveTextContent(/60,00\s*CHF/));
    expect(card('Facturé sur la période')).toHaveTextContent(/125,00\s*€/);
    expect(card('Encaissé')).toHaveTextContent(/60,00\s*CHF/);
    expect(card('Encaissé')).toHaveTextContent(/60,00\s*€/);
    expect(card('En attente de paiement')).toHaveTextContent(/65,00\s*€/);
    expect(card('Séances à facturer')).toHaveTextContent('2');
    expect(within(panel).queryByText(/185/)).toBeNull();
  });

  it('counts a timeline that cannot be read as no session', async () => {
    renderAt('/patients/7', { get_patient_session_timeline: () => { throw refusal({ NotFound: 'patient 7' }); } });
    expect(await screen.findByText('0 séance')).toBeInTheDocument();
    expect(screen.getByText('Aucune séance')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('tab', { name: 'Notes' }));
    expect(screen.getAllByText('Impossible de charger les séances du patient.')).toHaveLength(1);
  });

  // An address the record cannot show says why, in place of the tabs, and
  // offers the way on: back to the list, or another try.
  it.each([
    ['an unknown or deleted patient', '/patients/7'],
    ['an unknown or deleted patient on the notes address', '/patients/7/notes'],
    ['an id that is no number', '/patients/abc'],
  ])('tells of %s and leads back to the list', async (_what, route) => {
    renderAt(route, { get_patient: () => { throw refusal({ NotFound: 'patient 7' }); } });
    const region = await screen.findByRole('region', { name: 'Patient introuvable' });
    expect(within(region).getByText("Ce patient n'existe pas ou a été supprimé.")).toBeInTheDocument();
    expect(screen.queryByRole('tab')).toBeNull();
    fireEvent.click(within(region).getByRole('button', { name: 'Retour aux patients' }));
    expect(screen.getByTestId('where')).toHaveTextContent(/^\/patients$/);
  });

  it('offers another try when the patient could not be read', async () => {
    let failing = true;
    renderAt('/patients/7', {
      get_patient: () => {
        if (failing) throw refusal({ Database: 'disk I/O error' });
        return PATIENT;
      },
    });
    const region = await screen.findByRole('region', { name: 'Impossible de charger le patient.' });
    expect(screen.queryByText("Ce patient n'existe pas ou a été supprimé.")).toBeNull();
    failing = false;
    fireEvent.click(within(region).getByRole('button', { name: 'Réessayer' }));
    expect(await screen.findByRole('heading', { level: 1, name: 'Lena MARCHAND' })).toBeInTheDocument();
  });

  it('asks the sessions screen for a new session for this patient', async () => {
    renderAt('/patients/7');
    fireEvent.click(await screen.findByRole('button', { name: 'Nouvelle séance' }));
    expect(screen.getByTestId('where')).toHaveTextContent('/sessions?sortBy=date&sortOrder=desc&page=1&action=create&patientId=7');
  });

  it('opens a session of the history', async () => {
    renderAt('/patients/7');
    fireEvent.click(await screen.findByRole('button', { name: /21\/03\/2026/ }));
    expect(screen.getByTestId('where')).toHaveTextContent('/sessions/22?sortBy=date&sortOrder=desc&page=1');
  });

  it('opens the edit dialog from the header', async () => {
    renderAt('/patients/7');
    fireEvent.click(await screen.findByRole('button', { name: 'Modifier les informations' }));
    const dialog = await screen.findByRole('dialog', { name: 'Modifier les informations du patient' });
    expect(await within(dialog).findByLabelText('Prénom *')).toHaveValue('Hélène');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Annuler' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('does not save a birth date it cannot read as none', async () => {
    const core = renderAt('/patients/7', { update_patient: (args) => ({ ...PATIENT, ...(args.input as object) }) });
    fireEvent.click(await screen.findByRole('button', { name: 'Modifier les informations' }));
    const dialog = await screen.findByRole('dialog', { name: 'Modifier les informations du patient' });
    const birth = await within(dialog).findByLabelText('Date de naissance');
    await waitFor(() => expect(birth).toHaveValue('04/05/1990'));
    fireEvent.change(birth, { target: { value: '31/02/2090' } });
    fireEvent.blur(birth);
    expect(within(dialog).getByRole('alert')).toHaveTextContent('Date invalide');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Mettre à jour le patient' }));
    expect(await within(dialog).findByText('Veuillez saisir une date valide.')).toBeInTheDocument();
    expect(core.callsOf('update_patient')).toHaveLength(0);
  });

  it('shows the wizard, never a record, for "new", and goes back to the list', async () => {
    const core = renderAt('/patients/new');
    expect(screen.getByRole('heading', { name: 'Nouveau patient' })).toBeInTheDocument();
    expect(useNavigationStore.getState()).toMatchObject({ patientView: 'create', selectedPatientId: null });
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    expect(screen.getByTestId('where')).toHaveTextContent('/patients');
    expect(core.callsOf('get_patient')).toEqual([]);
  });
});

describe('the notes of the record', () => {
  const editor = () => screen.getByRole('textbox', { name: 'Notes de séance' });

  it('opens the newest note, asks before dropping an edit, and saves on the button only', async () => {
    let notes: Record<number, string | null> = { 33: 'Note du 31', 22: 'Note du 21', 11: null };
    const core = renderAt('/patients/7', {
      get_patient_session_timeline: () => TIMELINE.map((e) => ({ ...e, note_full: notes[e.session_id] })),
      update_session_note: ({ input }) => {
        const { session_id, content_raw } = input as { session_id: number; content_raw: string };
        notes = { ...notes, [session_id]: content_raw };
      },
    });
    fireEvent.click(await screen.findByRole('tab', { name: 'Notes' }));
    expect(await screen.findByRole('textbox', { name: 'Notes de séance' })).toHaveValue('Note du 31');
    expect(screen.getByTestId('notes-session-33')).toHaveAttribute('aria-current', 'true');
    expect(screen.getByRole('button', { name: 'Enregistrer la note' })).toBeDisabled();

    fireEvent.change(editor(), { target: { value: 'Note du 31, complétée' } });
    expect(screen.getByText('Modifications non enregistrées')).toBeInTheDocument();
    fireEvent.click(screen.getByTestId('notes-session-22'));
    const question = screen.getByRole('dialog', { name: 'Abandonner les modifications\u202f?' });
    fireEvent.click(within(question).getByRole('button', { name: "Continuer l'édition" }));
    expect(editor()).toHaveValue('Note du 31, complétée');

    // Another tab and back keeps the edit.
    fireEvent.click(screen.getByRole('tab', { name: "Vue d'ensemble" }));
    fireEvent.click(screen.getByRole('tab', { name: 'Notes' }));
    expect(await screen.findByRole('textbox', { name: 'Notes de séance' })).toHaveValue('Note du 31, complétée');

    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer la note' }));
    expect(await screen.findByText('Note enregistrée')).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText('Modifications non enregistrées')).toBeNull());
    expect(core.callsOf('update_session_note')).toEqual([{ input: { session_id: 33, content_raw: 'Note du 31, complétée' } }]);

    fireEvent.change(editor(), { target: { value: 'brouillon' } });
    fireEvent.click(screen.getByTestId('notes-session-11'));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Abandonner' }));
    // A session without a note opens empty and clean.
    expect(editor()).toHaveValue('');
    expect(screen.queryByText('Modifications non enregistrées')).toBeNull();
  });

  it('keeps the edit when the core refuses it, with its message', async () => {
    renderAt('/patients/7', {
      update_session_note: () => { throw refusal({ NotFound: 'session 33' }); },
    });
    fireEvent.click(await screen.findByRole('tab', { name: 'Notes' }));
    fireEvent.change(await screen.findByRole('textbox', { name: 'Notes de séance' }), { target: { value: 'texte' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer la note' }));
    expect(await screen.findByText('Ressource introuvable.')).toBeInTheDocument();
    expect(editor()).toHaveValue('texte');
    expect(screen.getByText('Modifications non enregistrées')).toBeInTheDocument();
  });

  it('opens on the session the notes address names', async () => {
    renderAt('/patients/7/notes?sessionId=22');
    expect(await screen.findByRole('textbox', { name: 'Notes de séance' })).toHaveValue('Note du 21');
    expect(screen.getByRole('tab', { name: 'Notes' })).toHaveAttribute('aria-selected', 'true');
    await act(async () => {});
    expect(useNavigationStore.getState()).toMatchObject({ initialPatientTab: 'notes', initialPatientSessionId: '22', selectedPatientId: '7' });
  });
});
