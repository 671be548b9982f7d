// End-to-end journeys of the concepts panel beside a patient's notes: the
// concepts stored through the core's own command (as the note analysis
// stores them) shown as pills, the mentions of one of them newest first, a
// mention's note opened at its session, and no panel in a narrow window.
import { PASSWORD, createMasterPassword, expectVisible, fail, unlockWith } from './journeys.mjs';
import { sessionWithNote } from './search.mjs';

const TEXTS = {
  fr: {
    notesTitle: 'Notes de séance',
    found: '3 repérés',
    mentionsTitle: 'Mentions associées',
    openNote: 'Ouvrir la note',
    theme: 'Thème',
    person: 'Personne',
    tag: 'Étiquette',
  },
  en: {
    notesTitle: 'Session notes',
    found: '3 found',
    mentionsTitle: 'Related mentions',
    openNote: 'Open note',
    theme: 'Theme',
    person: 'Person',
    tag: 'Tag',
  },
};

// The note and chunk holding a word, once the full-text worker has them: a
// note found by meaning alone (its embedding may be ready first) is only a
// neighbour, not the note that holds the word.
async function noteWith(server, word) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const found = await server.call('search_global', { query: word });
    const holding = found.notes.find((n) => n.match_source === 'lexical' || n.match_source === 'hybrid');
    if (holding) return holding;
    if (Date.now() > deadline) fail(`no note holds ${word}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

async function practiceWithConcepts(server) {
  const patient = await server.call('create_patient', { input: { first_name: 'Inès', last_name: 'Garnier', mutuelle_sessions: 0 } });
  const older = await sessionWithNote(server, patient, 21, '<p>Premier entretien : le deuil de sa grand-mère, évoqué avec Léa.</p>', true);
  const newer = await sessionWithNote(server, patient, 7, '<p>Le deuil reste présent ; le sommeil revient doucement.</p>', false);
  const first = await noteWith(server, 'entretien');
  const second = await noteWith(server, 'doucement');
  const store = (note, concepts) => server.call('upsert_concept_and_mentions', { input: { note_id: String(note.note_id), concepts } });
  const at = (note, source) => ({ note_id: String(note.note_id), chunk_id: String(note.chunk_id), source, from_pos: null, to_pos: null, confidence: 0.9 });
  await store(first, [
    { label: 'Deuil', concept_type: 'theme', mentions: [at(first, 'llm')] },
    { label: 'Léa', concept_type: 'person', patient_id: String(patient.id), mentions: [at(first, 'user')] },
  ]);
  await store(second, [
    { label: 'deuil', concept_type: 'theme', mentions: [at(second, 'llm')] },
    { label: 'Sommeil', concept_type: 'tag', mentions: [at(second, 'rule')] },
  ]);
  return { patient, older, newer };
}

async function gotoNotes(page, T, server, patient) {
  await page.goto(`${new URL(server.address).origin}/patients/${patient.id}/notes`);
  await unlockWith(page, T, PASSWORD);
  await page.getByRole('heading', { name: T.unlockTitle }).waitFor({ state: 'detached' });
}

export const conceptJourneys = {
  async 'concepts of a patient beside the notes, a mention opened at its note'(page, T, shots, language, server) {
    const C = TEXTS[language];
    await createMasterPassword(page, T);
    const { patient, older, newer } = await practiceWithConcepts(server);
    await gotoNotes(page, T, server, patient);

    const panel = page.getByTestId('concept-panel-container');
    await expectVisible(panel, 'the concepts panel');
    await expectVisible(panel.getByText(C.found), 'the number of concepts');
    const pills = panel.locator('.concept-pill');
    const labels = await pills.allTextContents();
    const expected = [`Deuil · ${C.theme}`, `Léa · ${C.person}`, `Sommeil · ${C.tag}`];
    if (JSON.stringify(labels) !== JSON.stringify(expected)) fail(`pills ${JSON.stringify(labels)}`);
    await shots('concepts-panel');

    // The theme's two mentions, newest session first.
    await panel.getByRole('button', { name: expected[0] }).click();
    await expectVisible(panel.getByText(C.mentionsTitle), 'the mentions title');
    const cards = panel.locator('.mention-card');
    try {
      await cards.nth(1).waitFor({ state: 'visible' });
    } catch {
      fail(`not shown: two mentions; the panel reads "${(await panel.textContent())?.slice(0, 400)}"`);
    }
    if ((await cards.count()) !== 2) fail(`expected two mentions, saw ${await cards.count()}`);
    if (!(await cards.nth(0).textContent()).includes('sommeil revient')) fail('the newest mention is not first');
    if (await panel.getByText('<p>').count()) fail('note markup shown as text');
    await shots('concept-mentions');

    // The newest session is open; the older mention opens its own note.
    const newerButton = page.getByTestId(`notes-session-${newer.id}`);
    if ((await newerButton.getAttribute('aria-current')) !== 'true') fail('the newest session was not open');
    await cards.nth(1).getByRole('button', { name: C.openNote }).click();
    const olderButton = page.getByTestId(`notes-session-${older.id}`);
    try {
      await page.waitForFunction((id) => document.querySelector(`[data-testid="notes-session-${id}"]`)?.getAttribute('aria-current') === 'true', older.id);
    } catch {
      fail('the mention did not open its note');
    }
    await expectVisible(page.getByRole('textbox', { name: C.notesTitle }).getByText('grand-mère'), 'the older note');
    if ((await olderButton.getAttribute('aria-current')) !== 'true') fail('the older session is not selected');
    await shots('mention-opened');

    // The core starts no program of the caller's choosing (the same bridge
    // and token as the page).
    const answer = await server.answer('sidecar_start', { name: '/usr/bin/id' });
    if (answer.ok || answer.value !== 'sidecar protocol error: not a sidecar of this application') {
      fail(`a program outside the shipped sidecars was not refused: ${JSON.stringify(answer)}`);
    }

    // A narrow window has no room for the panel.
    await page.setViewportSize({ width: 800, height: 800 });
    await panel.waitFor({ state: 'detached' });
    await expectVisible(page.getByRole('textbox', { name: C.notesTitle }), 'the editor in a narrow window');
  },
};
