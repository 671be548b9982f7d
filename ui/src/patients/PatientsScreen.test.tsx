import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { useNavigationStore } from '@/stores/navigation';
import { deferred, installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { patientListItem } from '@/test/rows';
import { matchesPatientSearch } from './list';
import { PatientsScreen } from './PatientsScreen';
import type { PatientListItem } from './types';

const item = patientListItem;

// The core's name search over the rows of the test.
const searchRows = ({ query }: Record<string, unknown>) => ROWS.filter((row) => matchesPatientSearch(row, String(query)));

const ROWS = [
  item(1, 'Zoé', 'ARNAUD', { session_count: 4, last_session_date: '2026-02-01T10h00', remaining_mutuelle: 3 }),
  item(2, 'Marc', 'BLANC', { has_portal_space: true, session_count: 1 }),
  item(3, 'Éva', 'COLIN', { preferred_first_name: 'Lily' }),
];

function Where() {
  const location = useLocation();
  return <p data-testid="where">{location.pathname}</p>;
}

function renderScreen() {
  return renderWithProviders(
    <Routes>
      <Route path="/patients" element={<PatientsScreen />} />
      <Route path="*" element={<Where />} />
    </Routes>,
    { route: '/patients' },
  );
}

const rowNames = () =>
  screen
    .queryAllByRole('row')
    .slice(1)
    .map((row) => within(row).getAllByRole('button')[0]!.textContent);

const search = (text: string) => fireEvent.change(screen.getByRole('searchbox'), { target: { value: text } });
const openMenu = (name: string) => {
  const row = screen.getByRole('button', { name }).closest('tr')!;
  fireEvent.pointerDown(within(row).getByRole('button', { name: "Plus d'actions" }), { button: 0, pointerType: 'mouse' });
};

beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

describe('the patients register', () => {
  it('lists the patients with their figures, loading rows first', async () => {
    const answer = deferred<PatientListItem[]>();
    installFakeCore({ get_all_patients: () => answer.promise });
    renderScreen();
    expect(screen.getAllByTestId('skeleton').length).toBeGreaterThanOrEqual(5);
    answer.resolve(ROWS);
    expect(await screen.findByText('3 patients · 2 nouveaux')).toBeInTheDocument();
    expect(rowNames()).toEqual(['Lily COLIN', 'Marc BLANC', 'Zoé ARNAUD']);
    const zoe = screen.getByRole('button', { name: 'Zoé ARNAUD' }).closest('tr')!;
    expect(within(zoe).getByText('Actif')).toBeInTheDocument();
    expect(within(zoe).getByText('Mutuelle · 3')).toBeInTheDocument();
    expect(within(zoe).getByText('01/02/2026')).toBeInTheDocument();
    expect(within(screen.getByRole('button', { name: 'Marc BLANC' }).closest('tr')!).getByText('Nouveau')).toBeInTheDocument();
  });

  it('asks the core for the names matching the trimmed text after a short pause', async () => {
    const core = installFakeCore({ get_all_patients: () => ROWS, search_patients: searchRows });
    renderScreen();
    await screen.findByText('3 patients · 2 nouveaux');
    search('  ZOE ');
    await waitFor(() => expect(rowNames()).toEqual(['Zoé ARNAUD']));
    expect(screen.getByText('1 patient · 0 nouveau')).toBeInTheDocument();
    expect(core.callsOf('search_patients')).toEqual([{ query: 'ZOE' }]);
    search('   ');
    await waitFor(() => expect(rowNames()).toHaveLength(3));
    expect(core.callsOf('search_patients')).toHaveLength(1);
  });

  it('filters by remaining mutuelle and by portal space, with a filtered empty state', async () => {
    const core = installFakeCore({ get_all_patients: () => ROWS, get_patients_with_remaining_mutuelle: () => [{ id: 2 }] });
    renderScreen();
    await screen.findByText('3 patients · 2 nouveaux');
    fireEvent.click(screen.getByRole('button', { name: 'Séances mutuelle restantes' }));
    await waitFor(() => expect(rowNames()).toEqual(['Marc BLANC']));
    expect(core.callsOf('get_patients_with_remaining_mutuelle')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Sans espace patient' }));
    expect(await screen.findByText('Aucun résultat')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Ajouter un patient', hidden: false })).toBeInTheDocument();
    expect(screen.getAllByRole('button', { name: 'Ajouter un patient' })).toHaveLength(1);
  });

  it('offers to add the first patient when the register is empty', async () => {
    installFakeCore({ get_all_patients: () => [] });
    renderScreen();
    expect(await screen.findByText('Aucun patient pour le moment')).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole('button', { name: 'Ajouter un patient' })[1]!);
    expect(screen.getByTestId('where')).toHaveTextContent('/patients/new');
    expect(useNavigationStore.getState()).toMatchObject({ patientView: 'create', selectedPatientId: null });
  });

  it('sorts by column and pages by ten', async () => {
    const many = Array.from({ length: 12 }, (_, i) =>
      item(i + 10, `P${String(i).padStart(2, '0')}`, 'X', { last_session_date: i % 2 ? `2026-01-${String(10 + i)}T10h00` : null }),
    );
    installFakeCore({ get_all_patients: () => many });
    renderScreen();
    expect(await screen.findByText('1-10 sur 12')).toBeInTheDocument();
    expect(screen.getByText('Page 1/2')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Précédent' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Suivant' }));
    expect(screen.getByText('11-12 sur 12')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Suivant' })).toBeDisabled();

    const lastSession = screen.getByRole('button', { name: 'Trier Dernière séance (tri ascendant)' });
    fireEvent.click(lastSession);
    // A new order starts again on the first page.
    expect(screen.getByText('1-10 sur 12')).toBeInTheDocument();
    expect(lastSession.closest('th')).toHaveAttribute('aria-sort', 'ascending');
    expect(screen.getByRole('button', { name: 'Trier Nom (tri ascendant)' }).closest('th')).toHaveAttribute('aria-sort', 'none');
    expect(rowNames().slice(0, 2)).toEqual(['P01 X', 'P03 X']);
    fireEvent.click(screen.getByRole('button', { name: 'Trier Dernière séance (tri descendant)' }));
    expect(rowNames().slice(0, 2)).toEqual(['P11 X', 'P09 X']);
  });

  it('starts a new patient with the command key and n, except while typing', async () => {
    installFakeCore({ get_all_patients: () => ROWS });
    renderScreen();
    await screen.findByText('3 patients · 2 nouveaux');
    fireEvent.keyDown(screen.getByRole('searchbox'), { key: 'n', ctrlKey: true });
    expect(screen.queryByTestId('where')).toBeNull();
    fireEvent.keyDown(document.body, { key: 'n', ctrlKey: true });
    expect(screen.getByTestId('where')).toHaveTextContent('/patients/new');
  });

  it('opens a record from its name and on a double click of the row', async () => {
    installFakeCore({ get_all_patients: () => ROWS });
    renderScreen();
    fireEvent.doubleClick((await screen.findByRole('button', { name: 'Zoé ARNAUD' })).closest('tr')!.querySelector('td:nth-child(2)')!);
    expect(screen.getByTestId('where')).toHaveTextContent('/patients/1');
    expect(useNavigationStore.getState()).toMatchObject({ patientView: 'edit', selectedPatientId: '1' });
  });

  it('deletes after a warning that gives the number of sessions; a refusal keeps the warning', async () => {
    let rows = ROWS;
    let refuse = true;
    const core = installFakeCore({
      get_all_patients: () => rows,
      delete_patient: ({ id }) => {
        if (refuse) throw refusal({ Database: '[delete_patient] sqlite error: busy' });
        rows = rows.filter((r) => r.id !== id);
      },
    });
    renderScreen();
    await screen.findByText('3 patients · 2 nouveaux');
    openMenu('Zoé ARNAUD');
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Supprimer' }));
    const dialog = await screen.findByRole('dialog', { name: 'Supprimer le patient' });
    expect(dialog).toHaveTextContent('Supprimer Zoé ARNAUD ? 4 séance(s) rattachée(s). Cette action est irréversible.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Supprimer' }));
    expect(await screen.findByText("Impossible d'enregistrer le patient")).toBeInTheDocument();
    expect(screen.getByRole('dialog', { name: 'Supprimer le patient' })).toBeInTheDocument();

    refuse = false;
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Supprimer' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(rowNames()).toEqual(['Lily COLIN', 'Marc BLANC']));
    expect(core.callsOf('delete_patient')).toEqual([{ id: 1 }, { id: 1 }]);
  });
});

describe('editing from the register', () => {
  const RECORD = { id: 3, first_name: 'Éva', last_name: 'COLIN', preferred_first_name: 'Lily', mutuelle_sessions: 0, email: 'eva@example.org' };

  it('loads the record, checks on submit, sends the update and starts the list afresh', async () => {
    const record = deferred<typeof RECORD>();
    const core = installFakeCore({
      get_all_patients: () => ROWS,
      search_patients: searchRows,
      get_patient: () => record.promise,
      update_patient: ({ input }) => ({ ...RECORD, ...(input as object) }),
    });
    renderScreen();
    await screen.findByText('3 patients · 2 nouveaux');
    search('lily');
    await waitFor(() => expect(rowNames()).toEqual(['Lily COLIN']));
    openMenu('Lily COLIN');
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Modifier le patient' }));
    const dialog = await screen.findByRole('dialog', { name: 'Modifier les informations du patient' });
    expect(within(dialog).getByText('Chargement du patient…')).toBeInTheDocument();
    await act(async () => record.resolve(RECORD));
    expect(await within(dialog).findByLabelText('Email')).toHaveValue('eva@example.org');
    expect(within(dialog).getByLabelText('Mutuelle')).toHaveValue('no');

    fireEvent.change(within(dialog).getByLabelText('Email'), { target: { value: 'eva@' } });
    // Errors wait for the submit.
    expect(within(dialog).queryByRole('alert')).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Mettre à jour le patient' }));
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('Veuillez saisir une adresse email valide.');
    expect(core.callsOf('update_patient')).toEqual([]);

    fireEvent.change(within(dialog).getByLabelText('Email'), { target: { value: 'eva.colin@example.org' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Mettre à jour le patient' }));
    expect(await screen.findByText('Patient mis à jour.')).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(core.callsOf('update_patient')).toEqual([
      { input: expect.objectContaining({ id: 3, first_name: 'Éva', last_name: 'COLIN', preferred_first_name: 'Lily', email: 'eva.colin@example.org', mutuelle_sessions: 0 }) },
    ]);
    // The list starts again from its defaults.
    expect(screen.getByRole('searchbox')).toHaveValue('');
  });

  it("shows the core's refusal under its field", async () => {
    installFakeCore({
      get_all_patients: () => ROWS,
      get_patient: () => RECORD,
      update_patient: () => { throw refusal({ ValidationError: 'address_city must be at most 100 characters' }); },
    });
    renderScreen();
    await screen.findByText('3 patients · 2 nouveaux');
    openMenu('Lily COLIN');
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Modifier le patient' }));
    const dialog = await screen.findByRole('dialog', { name: 'Modifier les informations du patient' });
    fireEvent.click(await within(dialog).findByRole('button', { name: 'Mettre à jour le patient' }));
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('Ce champ ne peut pas dépasser 100 caractères.');
    expect(within(dialog).getByLabelText('Ville')).toHaveAttribute('aria-invalid', 'true');
    expect(screen.getAllByText("Impossible d'enregistrer le patient").length).toBeGreaterThan(0);
  });
});
