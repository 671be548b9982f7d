import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { deferred, installFakeCore, refusal, type FakeCore, type Handler } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { tariffRow } from '@/test/rows';
import { SessionsRoute } from './SessionsRoute';
import type { SessionTariff } from './types';

const PATIENTS = [
  { id: 1, first_name: 'Alice', last_name: 'MARTIN', email: 'alice@example.org', default_tariff_id: null },
  { id: 2, first_name: 'Bernard', last_name: 'DUBOIS', email: null, default_tariff_id: 9 },
];

const tariff = (id: number, changes: Partial<SessionTariff> = {}): SessionTariff => tariffRow({ id, label: `Tarif ${id}`, ...changes });

function setup(handlers: Record<string, Handler> = {}, tariffs: SessionTariff[] = []): FakeCore {
  return installFakeCore({
    list_sessions: () => ({ items: [], total: 0, page: 1, page_size: 10 }),
    get_all_patients: () => PATIENTS,
    get_patient: ({ id }) => PATIENTS.find((p) => p.id === id),
    list_tariffs: () => tariffs,
    get_payment_methods: () => ['Espèces', 'Chèque'],
    get_patient_session_timeline: () => [],
    create_session: () => ({ id: 99 }),
    ...handlers,
  });
}

const dialog = () => screen.getByRole('dialog', { name: /Nouvelle séance|Modifier la séance/ });
const save = () => fireEvent.click(within(dialog()).getByRole('button', { name: 'Enregistrer' }));
const field = (label: string) =>
  label === 'Patient' ? within(dialog()).getByRole('combobox', { name: 'Patient' }) : within(dialog()).getByLabelText(label);

beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

describe('planning a session', () => {
  it('plans a first session for the patient of the address with the new-patient motive', async () => {
    const core = setup({ check_calendar_conflicts_for_slot: () => [] });
    renderWithProviders(<SessionsRoute />, { route: '/sessions?action=create&patientId=1' });
    expect(await screen.findByText('Première séance : motif imposé.')).toBeInTheDocument();
    await waitFor(() => expect(field('Patient')).toHaveValue('Alice MARTIN (alice@example.org)'));
    expect(field('Motif')).toBeDisabled();
    fireEvent.change(field('Date et heure'), { target: { value: '2099-03-01T14:30' } });
    save();
    await waitFor(() => expect(core.callsOf('create_session')).toHaveLength(1));
    expect(core.callsOf('create_session')[0]!.input).toEqual({
      patient_id: 1,
      date_start: '2099-03-01T14h30',
      duration_min: 45,
      modality: 'in_person',
      motive: 'new_patient',
      status: 'to_do',
      payment_status: 'unpaid',
      tariff_id: null,
      payment_method: null,
    });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('forces the follow-up motive for a patient with sessions, and chooses patients by search', async () => {
    setup({ get_patient_session_timeline: ({ patientId }) => (patientId === 2 ? [{ session_id: 5 }] : []) });
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    fireEvent.click(await screen.findByRole('button', { name: 'Ajouter une séance' }));
    const box = field('Patient');
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: 'dub' } });
    const options = within(within(dialog()).getByRole('listbox')).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['Bernard DUBOIS']);
    fireEvent.mouseDown(options[0]!);
    expect(await screen.findByText('Patient avec historique : motif imposé.')).toBeInTheDocument();
    expect(field('Motif')).toHaveValue('follow_up');
    fireEvent.change(box, { target: { value: 'zzz' } });
    expect(within(dialog()).getByText('Aucun patient trouvé.')).toBeInTheDocument();
  });

  it('gives the focus back to the patient box once the history read that disabled it is over', async () => {
    const history = deferred<unknown[]>();
    setup({ get_patient_session_timeline: () => history.promise });
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    fireEvent.click(await screen.findByRole('button', { name: 'Ajouter une séance' }));
    const box = field('Patient');
    box.focus();
    fireEvent.change(box, { target: { value: 'mar' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(box).toBeDisabled());
    // A browser moves the focus off a field that becomes disabled, to the
    // page's body; here an element that takes the focus and goes does it.
    const gone = document.createElement('button');
    document.body.appendChild(gone);
    gone.focus();
    gone.remove();
    expect(document.activeElement).toBe(document.body);
    history.resolve([]);
    await waitFor(() => expect(box).toHaveFocus());
    expect(box).toHaveValue('Alice MARTIN (alice@example.org)');
    expect(box).toHaveAttribute('aria-expanded', 'false');
  });

  it("stops on the form's own rules before anything is sent", async () => {
    const core = setup();
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    fireEvent.click(await screen.findByRole('button', { name: 'Ajouter une séance' }));
    save();
    expect(await within(dialog()).findByRole('alert')).toHaveTextContent('Veuillez sélectionner un patient.');
    fireEvent.click(field('Patient'));
    fireEvent.mouseDown(screen.getByText('Alice MARTIN (alice@example.org)', { selector: '[role=option]' }));
    fireEvent.change(field('Statut paiement'), { target: { value: 'paid' } });
    save();
    await waitFor(() =>
      expect(within(dialog()).getByRole('alert')).toHaveTextContent('Pour marquer la séance comme payée, sélectionnez d\'abord un tarif.'),
    );
    expect(core.callsOf('create_session')).toEqual([]);
  });

  it("shows the core's refusal without its field tag, in the interface's words", async () => {
    setup({ create_session: () => { throw refusal({ ValidationError: '[date_start] sessions.form.validation.overlap' }); } });
    renderWithProviders(<SessionsRoute />, { route: '/sessions?action=create&patientId=1' });
    await screen.findByText('Première séance : motif imposé.');
    save();
    expect(await within(dialog()).findByRole('alert')).toHaveTextContent(
      'Ce créneau chevauche une autre séance. Réduisez la durée ou choisissez un autre horaire.',
    );
    expect(dialog()).toBeInTheDocument();
  });

  it('warns of a calendar event once; the next save for the same slot goes through', async () => {
    const core = setup({ check_calendar_conflicts_for_slot: () => [{ summary: 'Dentiste', agenda_name: 'Perso' }] });
    renderWithProviders(<SessionsRoute />, { route: '/sessions?action=create&patientId=1' });
    await screen.findByText('Première séance : motif imposé.');
    save();
    expect(await within(dialog()).findByText('Dentiste (Perso)')).toBeInTheDocument();
    expect(core.callsOf('create_session')).toEqual([]);
    save();
    await waitFor(() => expect(core.callsOf('create_session')).toHaveLength(1));
    expect(core.callsOf('check_calendar_conflicts_for_slot')).toHaveLength(1);
  });

  it('gives the session a tariff that fits its status', async () => {
    const tariffs = [tariff(1), tariff(2, { is_default: true }), tariff(9), tariff(5, { is_cancellation: true })];
    setup({}, tariffs);
    renderWithProviders(<SessionsRoute />, { route: '/sessions?action=create&patientId=2' });
    // The patient's own default tariff wins over the practice default.
    await waitFor(() => expect(field('Tarif appliqué')).toHaveValue('9'));
    fireEvent.change(field('Statut'), { target: { value: 'cancelled' } });
    await waitFor(() => expect(field('Tarif appliqué')).toHaveValue('5'));
    fireEvent.change(field('Statut'), { target: { value: 'to_do' } });
    await waitFor(() => expect(field('Tarif appliqué')).toHaveValue('2'));
    fireEvent.change(field('Tarif appliqué'), { target: { value: '' } });
    await waitFor(() => expect(field('Tarif appliqué')).toHaveValue('2'));
  });

  it('lets the patient box be used as a combo box: arrows move, Enter picks, Escape closes the list', async () => {
    const core = setup({ check_calendar_conflicts_for_slot: () => [] });
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    fireEvent.click(await screen.findByRole('button', { name: 'Ajouter une séance' }));
    const box = field('Patient');
    fireEvent.focus(box);
    // The list is sorted by last name: DUBOIS, then MARTIN.
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    const first = box.getAttribute('aria-activedescendant');
    expect(first && document.getElementById(first)).toHaveTextContent('Bernard DUBOIS');
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    expect(document.getElementById(box.getAttribute('aria-activedescendant')!)).toHaveTextContent('Alice MARTIN');
    expect(document.getElementById(box.getAttribute('aria-activedescendant')!)).toHaveAttribute('aria-selected', 'true');
    fireEvent.keyDown(box, { key: 'ArrowDown' });
    expect(document.getElementById(box.getAttribute('aria-activedescendant')!)).toHaveTextContent('Bernard DUBOIS');
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(box).toHaveAttribute('aria-expanded', 'false');
    expect(dialog()).toBeInTheDocument();
    // Typing points at the first match; Enter picks it without submitting.
    fireEvent.change(box, { target: { value: 'mart' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(box).toHaveValue('Alice MARTIN (alice@example.org)');
    expect(await screen.findByText('Première séance : motif imposé.')).toBeInTheDocument();
    expect(within(dialog()).queryByText('Veuillez sélectionner un patient.')).toBeNull();
    expect(core.callsOf('create_session')).toEqual([]);
  });

  it('keeps the dialog open while its save runs, so the refusal is seen', async () => {
    const pending = deferred();
    setup({ check_calendar_conflicts_for_slot: () => [], create_session: () => pending.promise });
    renderWithProviders(<SessionsRoute />, { route: '/sessions?action=create&patientId=1' });
    await screen.findByText('Première séance : motif imposé.');
    save();
    await within(dialog()).findByText('Enregistrement…');
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    expect(within(dialog()).getByRole('button', { name: 'Fermer' })).toBeDisabled();
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Fermer' }));
    expect(dialog()).toBeInTheDocument();
    pending.reject({ ValidationError: '[date_start] sessions.form.validation.overlap' });
    expect(await within(dialog()).findByRole('alert')).toHaveTextContent('Ce créneau chevauche une autre séance.');
    // Once the save has answered, Escape closes again.
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('opens with the focus in the patient box, its list folded, so that one Escape closes the form', async () => {
    setup();
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    fireEvent.click(await screen.findByRole('button', { name: 'Ajouter une séance' }));
    const box = field('Patient');
    await waitFor(() => expect(box).toHaveFocus());
    expect(box).toHaveAttribute('aria-expanded', 'false');
    // A click unfolds it, as typing or an arrow does.
    fireEvent.click(box);
    expect(box).toHaveAttribute('aria-expanded', 'true');
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(box).toHaveAttribute('aria-expanded', 'false');
    fireEvent.keyDown(box, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('ignores Ctrl+N over an open form, whatever has the focus', async () => {
    setup();
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    fireEvent.click(await screen.findByRole('button', { name: 'Ajouter une séance' }));
    fireEvent.change(field('Durée (min)'), { target: { value: '50' } });
    fireEvent.blur(field('Durée (min)'));
    fireEvent.change(field('Modalité'), { target: { value: 'remote' } });
    for (const target of [field('Modalité'), within(dialog()).getByRole('button', { name: 'Annuler' })]) {
      fireEvent.keyDown(target, { key: 'n', ctrlKey: true });
    }
    expect(field('Durée (min)')).toHaveValue(50);
    expect(field('Modalité')).toHaveValue('remote');
  });

  it('opens with Ctrl+N, but not while typing in a field', async () => {
    setup();
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    const search = await screen.findByRole('searchbox');
    fireEvent.keyDown(search, { key: 'n', ctrlKey: true });
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.keyDown(document.body, { key: 'n', ctrlKey: true });
    expect(await screen.findByRole('dialog', { name: 'Nouvelle séance' })).toBeInTheDocument();
  });
});

const ROW = {
  session_id: 7, patient_id: 1, patient_display_name: 'Alice MARTIN', date_start: '2026-01-10T09h00', duration_min: 10,
  motive: 'new_patient', modality: 'in_person', status: 'completed', payment_status: 'unpaid', billing_status: 'pending',
  email_status: null, email_sent_at: null, invoice_number: null, invoice_file_path: null, tariff_id: null, tariff_label: null,
  tariff_amount_minor: null, billed_amount_minor: null, currency: 'EUR', payment_method: 'Chèque',
};
const listOfOne = () => ({ items: [ROW], total: 1, page: 1, page_size: 10 });

async function chooseEdit() {
  const line = await screen.findByTestId('session-row-7');
  fireEvent.pointerDown(within(line).getByRole('button', { name: "Plus d'actions" }), { button: 0, pointerType: 'mouse' });
  fireEvent.click(await screen.findByRole('menuitem', { name: 'Modifier la séance' }));
}

describe('editing a session', () => {
  it('loads the session, keeps its patient and motive, and saves it with its id', async () => {
    const core = setup({
      list_sessions: listOfOne,
      get_session: () => ({
        id: 7, patient_id: 1, date_start: '2026-01-10T09h00', duration_min: 10, modality: 'in_person', motive: 'new_patient',
        status: 'completed', payment_status: 'unpaid', tariff_id: null, tariff_amount: null, tariff_amount_minor: null,
        currency: 'EUR', payment_method: 'Chèque',
      }),
      update_session: () => ({}),
    });
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    await chooseEdit();
    expect(await screen.findByRole('dialog', { name: 'Modifier la séance' })).toBeInTheDocument();
    expect(field('Patient')).toBeDisabled();
    expect(field('Motif')).toBeDisabled();
    expect(field('Moyen de paiement')).toHaveValue('Chèque');
    // A stored 10-minute session shows the bound and cannot be saved as is.
    expect(within(dialog()).getByText('Une séance doit durer au moins 15 minutes.')).toBeInTheDocument();
    save();
    await waitFor(() => expect(screen.queryByText('Enregistrement…')).toBeNull());
    expect(core.callsOf('update_session')).toEqual([]);
    fireEvent.change(field('Durée (min)'), { target: { value: '60' } });
    save();
    expect(await screen.findByText('Séance mise à jour.')).toBeInTheDocument();
    expect(core.callsOf('update_session')[0]!.input).toMatchObject({ id: 7, duration_min: 60, date_start: '2026-01-10T09h00', motive: 'new_patient' });
  });

  it('says so when the session cannot be loaded and opens nothing', async () => {
    setup({ list_sessions: listOfOne, get_session: () => { throw refusal({ NotFound: 'Resource not found' }); } });
    renderWithProviders(<SessionsRoute />, { route: '/sessions' });
    await chooseEdit();
    expect(await screen.findByText('Erreur lors du chargement de la séance.')).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
