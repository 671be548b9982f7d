// End-to-end journeys of the global search: the top-bar box and its list,
// the results screen with what was found by meaning marked, a note opened at
// its session, the indexing status while the core loads its model and
// indexes, and the search dialog of a narrow window. The notes are written
// through the core's own commands; everything checked goes through the page.
import { createMasterPassword, escapeDialog, eventually, expectFocusOn, expectVisible, fail, tabTo } from './journeys.mjs';

const TEXTS = {
  fr: {
    box: 'Recherche globale',
    openSearch: 'Rechercher',
    loadingModel: 'Chargement du modèle IA en cours…',
    seeAll: 'Afficher tous les résultats',
    resultsTitle: 'Résultats de recherche',
    patients: 'Patients',
    notes: 'Notes',
    semantic: 'sémantique',
    hybrid: 'hybride',
    patientBadge: 'Patient',
    noteBadge: 'Note',
    minChars: 'Saisissez au moins 2 caractères',
    empty: 'Aucun résultat',
    notesTitle: 'Notes de séance',
  },
  en: {
    box: 'Global search',
    openSearch: 'Search',
    loadingModel: 'Loading AI model…',
    seeAll: 'View all results',
    resultsTitle: 'Search results',
    patients: 'Patients',
    notes: 'Notes',
    semantic: 'semantic',
    hybrid: 'hybrid',
    patientBadge: 'Patient',
    noteBadge: 'Note',
    minChars: 'Type at least 2 characters',
    empty: 'No results found',
    notesTitle: 'Session notes',
  },
};

const pad = (n) => String(n).padStart(2, '0');
const sessionTime = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}h${pad(d.getMinutes())}`;

// A past session of the patient with its note.
export async function sessionWithNote(server, patient, daysAgo, html, first = false) {
  const when = new Date();
  when.setDate(when.getDate() - daysAgo);
  when.setHours(10, 0, 0, 0);
  const session = await server.call('create_session', {
    input: {
      patient_id: patient.id,
      date_start: sessionTime(when),
      duration_min: 45,
      modality: 'in_person',
      motive: first ? 'new_patient' : 'follow_up',
      status: 'completed',
      payment_status: 'unpaid',
      tariff_id: null,
      payment_method: null,
    },
  });
  await server.call('update_session_note', { input: { session_id: session.id, content_raw: html } });
  return session;
}

// Waits until the core has embedded every note (the page then has no
// indexing line in its top bar).
async function waitIndexed(page, server) {
  await page.getByTestId('indexing-indicator').waitFor({ state: 'detached', timeout: 60_000 });
  const deadline = Date.now() + 60_000;
  for (;;) {
    const found = await server.call('search_global', { query: 'angoisse' });
    if (found.notes.some((n) => n.match_source !== 'lexical')) return;
    if (Date.now() > deadline) fail('the notes were never found by meaning');
    await page.waitForTimeout(200);
  }
}

async function practice(server) {
  const lea = await server.call('create_patient', { input: { first_name: 'Léa', last_name: 'Moreau', mutuelle_sessions: 0 } });
  const tom = await server.call('create_patient', { input: { first_name: 'Tom', last_name: 'Angoissy', mutuelle_sessions: 0 } });
  const sessions = [];
  sessions.push(await sessionWithNote(server, lea, 40, '<p>Première séance : une <strong>angoisse</strong> forte le soir.</p>', true));
  for (let i = 1; i <= 4; i += 1) {
    sessions.push(await sessionWithNote(server, lea, 40 - 7 * i, `<p>Séance ${i + 1} : l'angoisse diminue, sommeil meilleur.</p>`));
  }
  // Found by its meaning only: the word is not there.
  sessions.push(await sessionWithNote(server, tom, 3, '<p>Une anxiété diffuse au travail.</p>', true));
  return { lea, tom, sessions };
}

export const searchJourneys = {
  async 'search patients and notes from the top bar and open a note'(page, T, shots, language, server) {
    const S = TEXTS[language];
    // The model arrives slowly: the top bar says so while it loads.
    await server.standins.script('model_hub', [{ status: 200 }, { status: 200, delay_ms: 3000 }]);
    await createMasterPassword(page, T);
    const { lea, sessions } = await practice(server);
    const status = page.getByTestId('indexing-indicator');
    await expectVisible(status, 'the indexing status');
    await shots('indexing-status');
    await waitIndexed(page, server);

    const box = page.getByRole('combobox', { name: S.box });
    await box.click();
    await expectVisible(page.getByText(S.minChars), 'the minimum-length hint');
    // Tab leaves the box: its list goes with it, and covers nothing.
    await page.keyboard.press('Tab');
    await page.getByText(S.minChars).waitFor({ state: 'detached' });
    if ((await box.getAttribute('aria-expanded')) !== 'false') fail('the box still says its list is open after Tab');
    await box.click();
    await box.fill('angoisse');
    const options = page.getByRole('option');
    await expectVisible(options.nth(4), 'five results');
    if ((await options.count()) !== 5) fail(`expected five results in the list, saw ${await options.count()}`);
    await expectVisible(page.getByRole('button', { name: S.seeAll }), 'the way to all results');
    await shots('search-list');

    // All the results, the note found by meaning marked.
    await page.getByRole('button', { name: S.seeAll }).click();
    await expectVisible(page.getByRole('heading', { name: S.resultsTitle, level: 1 }), 'the results screen');
    await expectVisible(page.getByRole('heading', { name: S.notes, level: 2 }), 'the notes section');
    await expectVisible(page.getByText(S.semantic, { exact: true }), 'the semantic mark');
    await expectVisible(page.getByText(S.hybrid, { exact: true }).first(), 'the hybrid mark');
    if (await page.locator('.search-results').getByText('<p>').count()) fail('note markup shown as text');
    await shots('search-results');

    // A name: the patient first, then the notes bearing the name.
    await box.fill('moreau');
    await expectVisible(options.first().getByText(S.patientBadge, { exact: true }), 'the patient first');
    await shots('search-patient');
    await page.getByRole('button', { name: S.seeAll }).click();
    await expectVisible(page.getByRole('heading', { name: S.patients, level: 2 }), 'the patients section');
    await shots('search-results-patient');

    // A note opens on its session's note.
    await box.fill('première séance');
    const note = page.getByRole('option').filter({ hasText: S.noteBadge }).first();
    await expectVisible(note, 'the note result');
    await note.click();
    try {
      await page.waitForURL((url) => url.pathname === `/patients/${lea.id}/notes` && url.searchParams.get('sessionId') === String(sessions[0].id));
    } catch {
      fail(`the note did not open at its session: ${page.url()}`);
    }
    await expectVisible(page.getByRole('textbox', { name: S.notesTitle }).getByText('forte le soir'), 'the note of the session');
    if ((await box.inputValue()) !== '') fail('the box kept the query');
    await shots('note-opened');
  },

  async 'search from the small dialog of a narrow window'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await page.setViewportSize({ width: 800, height: 800 });
    await createMasterPassword(page, T);
    const { tom } = await practice(server);
    await waitIndexed(page, server);
    if (await page.getByRole('combobox', { name: S.box }).isVisible()) fail('the wide search box shows in a narrow window');
    await page.getByRole('button', { name: S.openSearch, exact: true }).click();
    const dialog = page.getByRole('dialog', { name: S.openSearch });
    await expectVisible(dialog, 'the search dialog');
    await dialog.getByRole('combobox', { name: S.box }).fill('anxiete');
    await expectVisible(dialog.getByRole('option').first(), 'a result in the dialog');
    await shots('search-dialog');
    await dialog.getByRole('option').filter({ hasText: 'Tom' }).first().click();
    await dialog.waitFor({ state: 'detached' });
    try {
      await page.waitForURL((url) => url.pathname === `/patients/${tom.id}/notes`);
    } catch {
      fail(`the result did not open: ${page.url()}`);
    }
    await shots('dialog-result-opened');
  },

  async 'keyboard: search a note from the small dialog, the focus back on its opener'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await page.setViewportSize({ width: 800, height: 800 });
    await createMasterPassword(page, T);
    const { lea, sessions } = await practice(server);
    await eventually(() => server.call('search_global', { query: 'forte' }), (found) => found.notes.length > 0, 'the note never indexed');
    const opener = page.getByRole('button', { name: S.openSearch, exact: true });
    const dialog = page.getByRole('dialog', { name: S.openSearch });

    // Opened and left with Escape.
    await tabTo(page, opener);
    await page.keyboard.press('Enter');
    await expectVisible(dialog, 'the search dialog');
    await escapeDialog(page, dialog, 'the search dialog');
    await expectFocusOn(page, opener, 'the search button after Escape');

    // Opened again: a note chosen with the arrow keys opens at its session.
    await page.keyboard.press('Enter');
    await expectVisible(dialog, 'the search dialog again');
    await page.keyboard.type('forte');
    await expectVisible(dialog.getByRole('option').filter({ hasText: S.noteBadge }).first(), 'the note in the list');
    await shots('keyboard-search');
    let active = '';
    for (let i = 0; i < 12 && !active.includes(S.noteBadge); i += 1) {
      await page.keyboard.press('ArrowDown');
      active = await dialog.getByRole('option', { selected: true }).textContent().catch(() => '');
    }
    if (!active.includes(S.noteBadge)) fail('the arrow keys never reached the note');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    try {
      await page.waitForURL((url) => url.pathname === `/patients/${lea.id}/notes` && url.searchParams.get('sessionId') === String(sessions[0].id));
    } catch {
      fail(`the note did not open at its session: ${page.url()}`);
    }
    await expectFocusOn(page, opener, 'the search button after opening the note');
  },
};
