import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { GlobalSearchResponse } from '@/api/contract.gen';
import { setTransport } from '@/api/transport';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { useNavigationStore } from '@/stores/navigation';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { GlobalSearchBox } from './GlobalSearchBox';
import { splitMatches, stripHtml, toSearchItems } from './items';
import { SearchScreen } from './SearchScreen';

const patient = (id: number, first: string, last: string) => ({ patient_id: id, first_name: first, last_name: last, snippet: null });
const note = (id: number, patientId: number, snippet: string, match: string | null = 'lexical', date = '2026-03-01T14h30') => ({
  note_id: id,
  patient_id: patientId,
  patient_first_name: 'Léa',
  patient_last_name: 'Martin',
  session_date: date,
  chunk_id: id * 10,
  chunk_index: 0,
  snippet,
  score: 1,
  match_source: match,
});

const ANSWER: GlobalSearchResponse = {
  patients: [patient(1, 'Léa', 'Martin')],
  notes: [note(5, 1, '<p>Une <b>angoisse</b>&nbsp;le soir</p>', 'hybrid'), note(6, 1, 'Une crainte', 'semantic', 'pas une date')],
};

function Where() {
  const location = useLocation();
  return <p data-testid="where">{location.pathname + location.search}</p>;
}

function renderBox() {
  return renderWithProviders(
    <Routes>
      <Route path="/" element={<GlobalSearchBox />} />
      <Route path="*" element={<Where />} />
    </Routes>,
  );
}

const type = (text: string) => fireEvent.change(screen.getByRole('combobox'), { target: { value: text } });

beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => {
  setTransport(undefined);
  useNavigationStore.setState({ searchQuery: '' });
});

describe('search items', () => {
  it('lists patients then notes with readable labels and plain extracts', () => {
    const items = toSearchItems(ANSWER, 'fr');
    expect(items.map((i) => [i.kind, i.id, i.patientId, i.label, i.snippet, i.matchSource])).toEqual([
      ['patient', '1', '1', 'Léa Martin', '', undefined],
      ['note', '5', '1', 'Léa Martin · 01/03/2026', 'Une angoisse le soir', 'hybrid'],
      ['note', '6', '1', 'Léa Martin', 'Une crainte', 'semantic'],
    ]);
    expect(toSearchItems({ patients: [], notes: [note(1, 1, 'x', null)] })[0]!.matchSource).toBe('lexical');
    expect(toSearchItems(null)).toEqual([]);
  });

  it('strips tags and entities', () => {
    expect(stripHtml('<p>a&NBSP;&amp;&lt;b&gt;</p>\n\n<p>c</p>')).toBe('a &<b> c');
    expect(stripHtml(undefined)).toBe('');
  });

  it('marks the query taken literally, case aside', () => {
    expect(splitMatches('Anxiété (forte) ANXIÉTÉ', 'anxiété')).toEqual([
      { text: 'Anxiété', match: true },
      { text: ' (forte) ', match: false },
      { text: 'ANXIÉTÉ', match: true },
    ]);
    expect(splitMatches('un (test)', '(t')).toEqual([
      { text: 'un ', match: false },
      { text: '(t', match: true },
      { text: 'est)', match: false },
    ]);
    expect(splitMatches('texte', '  ')).toEqual([{ text: 'texte', match: false }]);
  });
});

describe('the top-bar search box', () => {
  it('waits for two characters, then sends one search after the typing pauses', async () => {
    const core = installFakeCore({ search_global: () => ANSWER });
    renderBox();
    fireEvent.focus(screen.getByRole('combobox'));
    type('a');
    expect(screen.getByText('Saisissez au moins 2 caractères')).toBeInTheDocument();
    type('an');
    type('ang');
    expect(screen.getByText('Recherche dans les patients et les notes…')).toBeInTheDocument();
    const options = await screen.findAllByRole('option');
    expect(core.callsOf('search_global')).toEqual([{ query: 'ang' }]);
    expect(options.map((o) => o.textContent)).toEqual(['PatientLéa Martin', 'NoteLéa Martin · 01/03/2026Une angoisse le soir', 'NoteLéa MartinUne crainte']);
    expect(within(options[1]!).getByText('ang').tagName).toBe('MARK');
    expect(screen.queryByRole('button', { name: 'Afficher tous les résultats' })).toBeNull();
  });

  it('shows five results and the way to all of them', async () => {
    installFakeCore({ search_global: () => ({ patients: [1, 2, 3].map((i) => patient(i, 'Léa', `M${i}`)), notes: [note(8, 1, 'x'), note(9, 1, 'y'), note(10, 1, 'z')] }) });
    renderBox();
    type('léa');
    await waitFor(() => expect(screen.getAllByRole('option')).toHaveLength(5));
    fireEvent.click(screen.getByRole('button', { name: 'Afficher tous les résultats' }));
    expect(screen.getByTestId('where')).toHaveTextContent('/search');
    expect(useNavigationStore.getState().searchQuery).toBe('léa');
  });

  it('moves through the results with the keys and opens a patient', async () => {
    installFakeCore({ search_global: () => ANSWER });
    renderBox();
    type('léa');
    await screen.findAllByRole('option');
    const input = screen.getByRole('combobox');
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    expect(screen.getAllByRole('option')[2]).toHaveAttribute('aria-selected', 'true');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(input).toHaveAttribute('aria-activedescendant', 'global-search-option-0');
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByTestId('where')).toHaveTextContent('/patients/1');
    expect(useNavigationStore.getState()).toMatchObject({ selectedPatientId: '1', patientView: 'edit', initialPatientTab: 'overview' });
  });

  it("opens a note on its session's note", async () => {
    const core = installFakeCore({
      search_global: () => ANSWER,
      get_patient_session_timeline: () => [
        { session_id: 6, date_start: '2026-03-08T14h30' },
        { session_id: 7, date_start: '2026-03-01T14h30' },
      ],
    });
    renderBox();
    type('angoisse');
    fireEvent.click((await screen.findAllByRole('option'))[1]!);
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent('/patients/1/notes?sessionId=7'));
    expect(core.callsOf('get_patient_session_timeline')).toEqual([{ patientId: 1 }]);
    expect(useNavigationStore.getState()).toMatchObject({ initialPatientTab: 'notes', initialPatientSessionId: '7' });
  });

  it('says when nothing is found or the search fails, and Escape clears it', async () => {
    const core = installFakeCore({ search_global: () => ({ patients: [], notes: [] }) });
    renderBox();
    type('zzz');
    expect(await screen.findByText('Aucun résultat')).toBeInTheDocument();
    core.on('search_global', () => {
      throw refusal({ Database: 'sqlite error' });
    });
    type('zzzz');
    expect(await screen.findByText('La recherche globale est temporairement indisponible. Réessayez.')).toBeInTheDocument();
    fireEvent.keyDown(screen.getByRole('combobox'), { key: 'Escape' });
    expect(screen.getByRole('combobox')).toHaveValue('');
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('the results screen', () => {
  function renderScreen(query: string) {
    useNavigationStore.setState({ searchQuery: query });
    return renderWithProviders(
      <Routes>
        <Route path="/search" element={<SearchScreen />} />
        <Route path="*" element={<Where />} />
      </Routes>,
      { route: '/search' },
    );
  }

  it('asks nothing for a one-character query', async () => {
    const core = installFakeCore({ search_global: () => ANSWER });
    renderScreen('a');
    expect(await screen.findByText('Aucun résultat')).toBeInTheDocument();
    expect(core.callsOf('search_global')).toEqual([]);
  });

  it('groups patients and notes and marks what was found by meaning', async () => {
    installFakeCore({ search_global: () => ANSWER });
    renderScreen('angoisse');
    expect(await screen.findByRole('heading', { name: 'Notes' })).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'Patients' })).toBeInTheDocument();
    expect(screen.getByText('hybride')).toBeInTheDocument();
    expect(screen.getByText('sémantique')).toBeInTheDocument();
    expect(screen.getByText('— “angoisse”')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /^Léa Martin$/ }));
    expect(screen.getByTestId('where')).toHaveTextContent('/patients/1');
  });

  it('shows the error text when the search is refused', async () => {
    installFakeCore({
      search_global: () => {
        throw refusal({ Unauthorized: '[require_unlocked_database] unauthorized' });
      },
    });
    renderScreen('angoisse');
    expect(await screen.findByText('La recherche globale est temporairement indisponible. Réessayez.')).toBeInTheDocument();
    await act(async () => {});
  });
});
