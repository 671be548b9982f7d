import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { Editor } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { Link, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '@/api/transport';
import { whenNoUnsavedWork } from '@/lib/useUnsavedChangesGuard';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { installFakeCore, refusal, type FakeCore } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { ConceptMark } from './conceptMark';
import { PatientNotesRoute } from '@/patients/PatientDetailScreen';
import { resolveSelection } from './usePatientNotes';
import type { PatientSessionTimelineEntry } from '../types';

// The rich-text editor is exercised on its own below; the tab is driven
// through a plain text area with the same value and change contract.
vi.mock('./SessionNotesEditor', () => ({
  default: ({ value, onChange, label }: { value: string; onChange: (html: string) => void; label?: string }) => (
    <textarea aria-label={label} value={value} onChange={(event) => onChange(event.target.value)} />
  ),
}));

const entry = (id: number, date: string, note: string | null): PatientSessionTimelineEntry => ({
  session_id: id,
  date_start: date,
  session_type: 'follow_up',
  status: 'completed',
  note_snippet: null,
  note_full: note,
  modality: 'in_person',
  payment_status: 'unpaid',
  duration_min: 45,
});

function coreWithNotes(notes: Record<number, string | null>): FakeCore {
  const timeline = () => [entry(2, '2026-02-10T10h00', notes[2] ?? null), entry(1, '2026-02-03T10h00', notes[1] ?? null)];
  return installFakeCore({
    get_patient: () => ({ id: 4, first_name: 'Paul', last_name: 'ÉLUARD' }),
    get_patient_session_timeline: timeline,
    update_session_note: ({ input }) => {
      const { session_id, content_raw } = input as { session_id: number; content_raw: string };
      notes[session_id] = content_raw;
      return null;
    },
  });
}

const editor = () => screen.getByRole('textbox', { name: 'Notes de séance' });
const renderNotes = (route = '/patients/4/notes') =>
  renderWithProviders(
    <Routes>
      <Route path="/patients/:id/notes" element={<PatientNotesRoute />} />
    </Routes>,
    { route },
  );

beforeEach(() => useDatabaseLockStore.setState({ isDatabaseUnlocked: true }));
afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false });
});

describe('the notes of a patient', () => {
  it('opens the newest session, or the one the address names', async () => {
    coreWithNotes({ 1: '<p>ancienne</p>', 2: '<p>récente</p>' });
    renderNotes();
    await waitFor(() => expect(editor()).toHaveValue('<p>récente</p>'));
    expect(screen.getByTestId('notes-session-2')).toHaveAttribute('aria-current', 'true');
  });

  it('asks before leaving unsaved changes; keeping them changes nothing, discarding loads the other note', async () => {
    const core = coreWithNotes({ 1: '<p>ancienne</p>', 2: null });
    renderNotes('/patients/4/notes?sessionId=2');
    await waitFor(() => expect(editor()).toHaveValue(''));
    expect(screen.queryByText('Modifications non enregistrées')).toBeNull();
    expect(screen.getByRole('button', { name: 'Enregistrer la note' })).toBeDisabled();

    fireEvent.change(editor(), { target: { value: '<p>brouillon</p>' } });
    expect(screen.getByText('Modifications non enregistrées')).toBeInTheDocument();
    fireEvent.click(screen.getByTestId('notes-session-1'));
    const question = await screen.findByRole('dialog', { name: 'Abandonner les modifications\u202f?' });
    fireEvent.click(within(question).getByRole('button', { name: "Continuer l'édition" }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(editor()).toHaveValue('<p>brouillon</p>');
    expect(screen.getByTestId('notes-session-2')).toHaveAttribute('aria-current', 'true');

    fireEvent.click(screen.getByTestId('notes-session-1'));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Abandonner' }));
    await waitFor(() => expect(editor()).toHaveValue('<p>ancienne</p>'));
    expect(screen.getByTestId('notes-session-1')).toHaveAttribute('aria-current', 'true');
    expect(core.callsOf('update_session_note')).toEqual([]);
  });

  it('saves on request; the reloaded note is the draft, so nothing is left unsaved', async () => {
    const core = coreWithNotes({ 1: null, 2: '<p>avant</p>' });
    renderNotes();
    await waitFor(() => expect(editor()).toHaveValue('<p>avant</p>'));
    fireEvent.change(editor(), { target: { value: '<p>après</p>' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer la note' }));
    expect(await screen.findByText('Note enregistrée')).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText('Modifications non enregistrées')).toBeNull());
    expect(core.callsOf('update_session_note')).toEqual([{ input: { session_id: 2, content_raw: '<p>après</p>' } }]);
    // Moving away now asks nothing.
    fireEvent.click(screen.getByTestId('notes-session-1'));
    await waitFor(() => expect(screen.getByTestId('notes-session-1')).toHaveAttribute('aria-current', 'true'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it("keeps the draft and shows the core's text when the save is refused", async () => {
    const core = coreWithNotes({ 2: '' });
    core.on('update_session_note', () => {
      throw refusal({ ValidationError: '[content_raw] la note dépasse 50000 caractères (50001 reçus)' });
    });
    renderNotes();
    await waitFor(() => expect(editor()).toHaveValue(''));
    fireEvent.change(editor(), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer la note' }));
    expect(await screen.findByText('[content_raw] la note dépasse 50000 caractères (50001 reçus)')).toBeInTheDocument();
    expect(editor()).toHaveValue('x');
    expect(screen.getByText('Modifications non enregistrées')).toBeInTheDocument();
  });

  it.each([
    // A refusal text of the core is shown as it came, even when it looks like a message pattern.
    [{ Database: "l'index {notes} est occupé" }, "l'index {notes} est occupé"],
    [{ NotFound: 'session 2' }, 'Ressource introuvable.'],
    [{ Internal: '   ' }, "Impossible d'enregistrer la note"],
  ])('shows the message of the refusal %j as %j', async (refused, shown) => {
    const core = coreWithNotes({ 2: '' });
    core.on('update_session_note', () => {
      throw refusal(refused);
    });
    renderNotes();
    await waitFor(() => expect(editor()).toHaveValue(''));
    fireEvent.change(editor(), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Enregistrer la note' }));
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });

  it('asks before leaving the record with a note unsaved, by a link or by locking', async () => {
    coreWithNotes({ 2: 'Note' });
    renderWithProviders(
      <>
        <Link to="/sessions">Ailleurs</Link>
        <button type="button" onClick={() => whenNoUnsavedWork(() => locked())}>
          Verrouiller
        </button>
        <Routes>
          <Route path="/patients/:id/notes" element={<PatientNotesRoute />} />
          <Route path="/sessions" element={<p>La liste des séances</p>} />
        </Routes>
      </>,
      { route: '/patients/4/notes' },
    );
    const locked = vi.fn();
    await waitFor(() => expect(editor()).toHaveValue('Note'));
    fireEvent.change(editor(), { target: { value: 'Note complétée' } });
    const question = () => screen.getByRole('dialog', { name: 'Abandonner les modifications\u202f?' });

    fireEvent.click(screen.getByRole('link', { name: 'Ailleurs' }));
    fireEvent.click(within(await waitFor(question)).getByRole('button', { name: "Continuer l'édition" }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(editor()).toHaveValue('Note complétée');

    fireEvent.click(screen.getByRole('button', { name: 'Verrouiller' }));
    fireEvent.click(within(question()).getByRole('button', { name: "Continuer l'édition" }));
    expect(locked).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Verrouiller' }));
    fireEvent.click(within(question()).getByRole('button', { name: 'Abandonner' }));
    expect(locked).toHaveBeenCalledTimes(1);
    // Discarded: the stored note is back and nothing holds the way out.
    await waitFor(() => expect(editor()).toHaveValue('Note'));
    fireEvent.click(screen.getByRole('link', { name: 'Ailleurs' }));
    expect(await screen.findByText('La liste des séances')).toBeInTheDocument();
  });

  it('says so when the patient has no session', async () => {
    installFakeCore({ get_patient: () => ({ id: 4, first_name: 'Paul', last_name: 'ÉLUARD' }), get_patient_session_timeline: () => [] });
    renderNotes();
    expect(await screen.findAllByText('Aucune séance disponible pour les notes.')).toHaveLength(2);
  });

  it.each([
    ['nothing selected', [entry(2, 'a', null), entry(1, 'b', null)], null, 9, 2],
    ['the initial session', [entry(2, 'a', null), entry(1, 'b', null)], null, 1, 1],
    ['a vanished selection', [entry(2, 'a', null)], 1, 1, 2],
    ['a kept selection', [entry(2, 'a', null), entry(1, 'b', null)], 1, 2, 1],
    ['an empty timeline', [], 1, 1, null],
  ])('selects for %s', (_name, timeline, selected, initial, expected) => {
    expect(resolveSelection(timeline, selected, initial)).toBe(expected);
  });
});

describe('the concept mark', () => {
  const make = (content: string) => new Editor({ extensions: [StarterKit.configure({ link: false, underline: false }), ConceptMark], content });

  it('reads and writes marked passages and removes a mark from the whole passage', () => {
    const e = make('<p>un <span data-concept-id="c7">deuil</span> récent</p>');
    expect(e.getHTML()).toBe('<p>un <span data-concept-id="c7" class="concept-mark">deuil</span> récent</p>');
    e.commands.setTextSelection(6);
    expect(e.isActive('concept')).toBe(true);
    e.chain().extendMarkRange('concept').unsetConceptMark().run();
    expect(e.getHTML()).toBe('<p>un deuil récent</p>');
    e.chain().setTextSelection({ from: 1, to: 3 }).setConceptMark('c9').run();
    expect(e.getHTML()).toBe('<p><span data-concept-id="c9" class="concept-mark">un</span> deuil récent</p>');
    e.destroy();
  });
});
