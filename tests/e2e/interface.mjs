// End-to-end journeys of the interface as a new practitioner meets it:
// durations typed by hand, a note never lost without a word, the sessions
// list of a full practice at 1280 and 800 px, a patient and a session made
// with the keyboard alone, where the focus goes, dates in the interface's
// language (the browser speaks American English), About and Support from the
// gate, and names sorted as the language sorts them. They run in the harness
// of journeys.mjs (one fresh server per journey, both languages).
import {
  ASK_CONSENT,
  createMasterPassword,
  escapeDialog,
  expectUnlocked,
  expectVisible,
  fail,
  lock,
  PASSWORD,
  PRACTICE_TARIFF,
  unlockWith,
} from './journeys.mjs';
import { typedTime } from './sessions.mjs';

const NNBSP = '\u202f';

const TEXTS = {
  fr: {
    sessions: 'Séances',
    patients: 'Patients',
    settings: 'Paramètres',
    add: 'Ajouter une séance',
    newSession: 'Nouvelle séance',
    editSession: 'Modifier la séance',
    editItem: 'Modifier la séance',
    moreActions: "Plus d'actions",
    duration: 'Durée (min)',
    date: 'Date et heure',
    modality: 'Modalité',
    save: 'Enregistrer',
    cancel: 'Annuler',
    corner: 'Fermer',
    updated: 'Séance mise à jour.',
    overlap: 'Ce créneau chevauche une autre séance. Réduisez la durée ou choisissez un autre horaire.',
    patientRequired: 'Veuillez sélectionner un patient.',
    notesTitle: 'Notes de séance',
    unsaved: 'Modifications non enregistrées',
    discardTitle: `Abandonner les modifications${NNBSP}?`,
    keepEditing: "Continuer l'édition",
    discard: 'Abandonner',
    saveNote: 'Enregistrer la note',
    emptyNone: 'Aucune séance pour le moment',
    empty: 'Aucune séance ne correspond à vos filtres actuels.',
    search: 'Rechercher par prénom ou nom',
    selectAllPage: 'Sélectionner toutes les séances de la page',
    about: 'À propos',
    aboutTitle: 'À propos de TolVarin',
    website: 'Site web',
    contact: 'Contacter le support',
    supportTitle: 'Contacter le support',
    supportQuestion: `Une question ou un problème${NNBSP}? Notre équipe vous répond.`,
    close: 'Fermer',
    consentTitle: 'Améliorer TolVarin',
    showPassword: 'Afficher le mot de passe',
    toggleNavigation: 'Afficher ou masquer le menu',
    closeNavigation: 'Fermer la navigation',
    dateTimePlaceholder: 'jj/mm/aaaa hh:mm',
    datePlaceholder: 'jj/mm/aaaa',
    showFilters: 'Afficher les filtres',
    dateFrom: 'Date début',
    dateTo: 'Date fin',
    addPatient: 'Ajouter un patient',
    wizardTitle: 'Nouveau patient',
    next: 'Suivant',
    step: (n) => `Étape ${n}/3`,
    createPatient: 'Créer le patient',
    firstName: 'Prénom *',
    lastName: 'Nom *',
    birthDate: 'Date de naissance',
    editPatient: 'Modifier le patient',
    editPatientTitle: 'Modifier les informations du patient',
    tariffsTab: 'Tarifs',
  },
  en: {
    sessions: 'Sessions',
    patients: 'Patients',
    settings: 'Settings',
    add: 'Add session',
    newSession: 'New session',
    editSession: 'Edit session',
    editItem: 'Edit',
    moreActions: 'More actions',
    duration: 'Duration (min)',
    date: 'Date and time',
    modality: 'Modality',
    save: 'Save',
    cancel: 'Cancel',
    corner: 'Close',
    updated: 'Session updated.',
    overlap: 'This time slot overlaps with another session. Reduce the duration or choose a different time.',
    patientRequired: 'Please select a patient.',
    notesTitle: 'Session notes',
    unsaved: 'Unsaved changes',
    discardTitle: 'Discard changes?',
    keepEditing: 'Keep editing',
    discard: 'Discard',
    saveNote: 'Save note',
    emptyNone: 'No sessions yet',
    empty: 'No sessions match your current filters.',
    search: 'Search by first or last name',
    selectAllPage: 'Select all sessions on this page',
    about: 'About',
    aboutTitle: 'About TolVarin',
    website: 'Website',
    contact: 'Contact support',
    supportTitle: 'Contact support',
    supportQuestion: 'A question or an issue? Our team is here to help.',
    close: 'Close',
    consentTitle: 'Improve TolVarin',
    showPassword: 'Show password',
    toggleNavigation: 'Toggle navigation menu',
    closeNavigation: 'Close navigation',
    dateTimePlaceholder: 'dd/mm/yyyy hh:mm',
    datePlaceholder: 'dd/mm/yyyy',
    showFilters: 'Show filters',
    dateFrom: 'Date from',
    dateTo: 'Date to',
    addPatient: 'Add patient',
    wizardTitle: 'New patient',
    next: 'Next',
    step: (n) => `Step ${n}/3`,
    createPatient: 'Create patient',
    firstName: 'First name *',
    lastName: 'Last name *',
    birthDate: 'Date of birth',
    editPatient: 'Edit patient',
    editPatientTitle: 'Edit patient information',
    tariffsTab: 'Tariffs',
  },
};

// ---- starting points, made through the core ---------------------------------

const pad = (n) => String(n).padStart(2, '0');
const sessionTime = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}h${pad(d.getMinutes())}`;

function daysFromToday(days, hours, minutes = 0) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  d.setHours(hours, minutes, 0, 0);
  return d;
}

const addPatient = (server, first, last) =>
  server.call('create_patient', { input: { first_name: first, last_name: last, mutuelle_sessions: 0 } });

function addPastSession(server, patient, when, { first = false, tariffId = null, minutes = 45 } = {}) {
  return server.call('create_session', {
    input: {
      patient_id: patient.id,
      date_start: sessionTime(when),
      duration_min: minutes,
      modality: 'in_person',
      motive: first ? 'new_patient' : 'follow_up',
      status: 'completed',
      payment_status: 'unpaid',
      tariff_id: tariffId,
      payment_method: null,
    },
  });
}

// ---- steps ------------------------------------------------------------------

async function openSessions(page, T, S) {
  await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: S.sessions, exact: true }).click();
  await expectVisible(page.getByRole('heading', { name: S.sessions, level: 1 }), 'the sessions screen');
}

async function gotoAndUnlock(page, T, server, pathAndSearch) {
  await page.goto(`${new URL(server.address).origin}${pathAndSearch}`);
  await unlockWith(page, T, PASSWORD);
  await page.getByRole('heading', { name: T.unlockTitle }).waitFor({ state: 'detached' });
}

// The row of a session, whichever form the list has taken.
const sessionItem = (page, id) => page.locator(`[data-testid="session-row-${id}"], [data-testid="session-card-${id}"]`);

async function openEdit(page, S, sessionId) {
  await sessionItem(page, sessionId).getByRole('button', { name: S.moreActions }).click();
  await page.getByRole('menuitem', { name: S.editItem }).click();
  const dialog = page.getByRole('dialog', { name: S.editSession });
  await expectVisible(dialog, 'the edit dialog');
  return dialog;
}

// Types into a field one key at a time, as a practitioner does.
async function typeInto(field, text) {
  await field.focus();
  await field.press('Control+A');
  await field.press('Backspace');
  await field.pressSequentially(text);
}

// Presses Tab until the focused element is the link or the button of that
// text, or the field of that id: the keyboard alone gets there, or the
// journey fails.
async function tabTo(page, what, target, { limit = 80 } = {}) {
  for (let i = 0; i < limit; i += 1) {
    const reached = await page.evaluate(({ link, button, id }) => {
      const el = document.activeElement;
      if (link) return el?.tagName === 'A' && el.textContent.trim() === link;
      if (button) return el?.tagName === 'BUTTON' && el.textContent.trim() === button;
      return el?.id === id;
    }, target);
    if (reached) return;
    await page.keyboard.press('Tab');
  }
  fail(`the keyboard never reached ${what}`);
}

// The focused element's id, else a short description of it.
const focusedId = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.id || `${el?.tagName ?? 'nothing'}.${el?.className ?? ''}`;
  });

// Whether the focus lands on the element of that selector within a moment:
// a dialog gives the focus back just after it is gone, a form takes it just
// after it opened.
async function focusLandsOn(page, selector) {
  try {
    await page.waitForFunction((s) => document.activeElement?.matches(s) ?? false, selector, { timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

// ---- journeys -----------------------------------------------------------------

export const interfaceJourneys = {
  async 'durations typed by hand are saved as typed; a save in flight keeps its dialog'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
    const patient = await addPatient(server, 'Jeanne', 'Duration');
    const session = await addPastSession(server, patient, daysFromToday(-3, 10), { first: true, tariffId: tariff.id });
    await openSessions(page, T, S);

    // "60" typed key by key: the field never rewrites the "6" into 15.
    let dialog = await openEdit(page, S, session.id);
    const duration = () => dialog.getByLabel(S.duration, { exact: true });
    await typeInto(duration(), '6');
    if ((await duration().inputValue()) !== '6') fail(`the field rewrote "6" into "${await duration().inputValue()}"`);
    await duration().pressSequentially('0');
    if ((await duration().inputValue()) !== '60') fail(`typing 60 shows "${await duration().inputValue()}"`);
    await shots('duration-typed');
    await dialog.getByRole('button', { name: S.save, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    let stored = await server.call('get_session', { id: session.id });
    if (stored.duration_min !== 60) fail(`typing 60 saved ${stored.duration_min}`);

    // The finished value is clamped once the field is left: 10 becomes 15.
    dialog = await openEdit(page, S, session.id);
    await typeInto(duration(), '10');
    if ((await duration().inputValue()) !== '10') fail('the field rewrote 10 while it was typed');
    await page.keyboard.press('Tab');
    if ((await duration().inputValue()) !== '15') fail(`10 left as "${await duration().inputValue()}" instead of 15`);
    await dialog.getByRole('button', { name: S.save, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    stored = await server.call('get_session', { id: session.id });
    if (stored.duration_min !== 15) fail(`10 saved as ${stored.duration_min}`);

    // 90 typed then Enter: saved as typed.
    dialog = await openEdit(page, S, session.id);
    await typeInto(duration(), '90');
    await duration().press('Enter');
    await dialog.waitFor({ state: 'detached' });
    stored = await server.call('get_session', { id: session.id });
    if (stored.duration_min !== 90) fail(`90 and Enter saved ${stored.duration_min}`);

    // While a save runs, neither Escape nor the corner button closes the
    // dialog, so the refusal that comes back is seen.
    dialog = await openEdit(page, S, session.id);
    let held;
    const answered = new Promise((resolve) => {
      held = resolve;
    });
    await page.route('**/ipc/update_session', async (route) => {
      await answered;
      await route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ ok: false, value: { ValidationError: '[date_start] sessions.form.validation.overlap' } }),
      });
    });
    await dialog.getByRole('button', { name: S.save, exact: true }).click();
    await expectVisible(dialog.locator('button[type="submit"][disabled]'), 'the save in flight');
    await page.keyboard.press('Escape');
    const corner = dialog.getByRole('button', { name: S.corner, exact: true });
    if (!(await corner.isDisabled())) fail('the corner button stays usable while saving');
    await corner.click({ force: true });
    if (!(await dialog.isVisible())) fail('the dialog closed while its save ran');
    await shots('dialog-saving');
    held();
    await expectVisible(dialog.getByRole('alert').filter({ hasText: S.overlap }), 'the refusal in the open dialog');
    await page.unroute('**/ipc/update_session');
    await dialog.getByRole('button', { name: S.cancel, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
  },

  async 'a note being written is never lost without a word'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const patient = await addPatient(server, 'Paul', 'Éluard');
    await addPastSession(server, patient, daysFromToday(-9, 10), { first: true });
    const newer = await addPastSession(server, patient, daysFromToday(-2, 10));
    const notesAddress = `/patients/${patient.id}/notes?sessionId=${newer.id}`;
    await gotoAndUnlock(page, T, server, notesAddress);
    const editor = page.getByRole('textbox', { name: S.notesTitle });
    await expectVisible(editor, 'the note editor');
    await editor.click();
    const typed = 'Sommeil agité, ruminations le soir';
    await page.keyboard.type(typed);
    await expectVisible(page.getByText(S.unsaved), 'the unsaved marker');

    // The sidebar asks first; keeping the note stays on it.
    await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: S.sessions, exact: true }).click();
    const question = page.getByRole('dialog', { name: S.discardTitle });
    await expectVisible(question, 'the question before leaving by the sidebar');
    // French typography: the "?" never wraps alone onto its own line.
    const title = await question.getByRole('heading').first().textContent();
    if (language === 'fr' && !title.includes(`${NNBSP}?`)) fail(`the question's "?" follows an ordinary space: ${JSON.stringify(title)}`);
    await shots('note-leave-question');
    await question.getByRole('button', { name: S.keepEditing }).click();
    await question.waitFor({ state: 'detached' });
    if (!page.url().endsWith(notesAddress)) fail(`keeping the note still left it: ${page.url()}`);
    await expectVisible(editor.getByText(typed), 'the kept note');

    // Locking asks the same question; keeping the note keeps the page open.
    await page.getByRole('button', { name: T.accountMenu }).click();
    await page.getByRole('menuitem', { name: T.lock }).click();
    await expectVisible(question, 'the question before locking');
    await question.getByRole('button', { name: S.keepEditing }).click();
    await question.waitFor({ state: 'detached' });
    if (await page.getByRole('heading', { name: T.unlockTitle }).isVisible()) fail('the page locked over an unsaved note');
    await expectVisible(editor.getByText(typed), 'the note after a declined lock');

    // A reload asks the browser's own question; staying keeps the note. The
    // draft is in the page's memory only, never in the browser's storage.
    const asked = new Promise((resolve) => {
      page.once('dialog', async (dialog) => {
        const type = dialog.type();
        await dialog.dismiss();
        resolve(type);
      });
    });
    await page.evaluate(() => {
      window.location.reload();
    });
    if ((await asked) !== 'beforeunload') fail('the reload did not ask before dropping the note');
    await expectVisible(editor.getByText(typed), 'the note after a declined reload');
    const stored = await page.evaluate(() => JSON.stringify({ ...window.localStorage }) + JSON.stringify({ ...window.sessionStorage }));
    if (stored.includes('ruminations')) fail('the note reached the browser storage');

    // A refused save shows the core's message as it came.
    await page.keyboard.insertText('x'.repeat(50_001));
    await page.getByRole('button', { name: S.saveNote }).click();
    const draft = await page.evaluate(() => document.querySelector('.ProseMirror')?.innerHTML ?? '');
    const refusal = await server.answer('update_session_note', { input: { session_id: newer.id, content_raw: draft } });
    if (refusal.ok) fail('the core accepted a note over its limit');
    const message = Object.values(refusal.value)[0];
    await expectVisible(page.getByText(message, { exact: true }), `the core's refusal as the toast: ${message}`);
    await shots('note-save-refused');

    // Discarding lets the sidebar lead on.
    await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: S.sessions, exact: true }).click();
    await question.getByRole('button', { name: S.discard, exact: true }).click();
    await expectVisible(page.getByRole('heading', { name: S.sessions, level: 1 }), 'the sessions screen after discarding');
  },

  async 'the sessions list of a full practice reads at 1280 and 800 px'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
    // 30 patients with accented and very long names, 330 sessions, 60 notes.
    const firsts = ['Gaëtan', 'Ève', 'Zoé', 'Marie-Françoise-Bénédicte-Éléonore', 'Léo', 'Anaïs', 'Jérôme', 'Noël', 'Maël', 'Chloé'];
    const lasts = ['KOWALCZYK-ŚWIĄTEK', 'BÉZIER', 'BRÛLÉ', 'de La Tour d’Auvergne-Montmorency-Laval', 'Petit', 'Østergård', 'Lefèvre-Saint-Amand', 'Nguyễn', 'Dupont', "O'Connor-Fitzgerald"];
    const patients = [];
    for (let i = 0; i < 30; i += 1) patients.push(await addPatient(server, firsts[i % 10], `${lasts[(i * 3) % 10]}${i >= 10 ? ` ${i}` : ''}`));
    const sessions = [];
    await Promise.all(
      patients.map(async (patient, p) => {
        // Oldest first: a patient's first session is the new-patient one.
        for (let k = 10; k >= 0; k -= 1) {
          const when = daysFromToday(-(k * 30 + p + 1), 8 + (p % 10));
          sessions.push(await addPastSession(server, patient, when, { first: k === 10, tariffId: tariff.id }));
        }
      }),
    );
    await Promise.all(
      sessions.slice(0, 60).map((session) =>
        server.call('update_session_note', { input: { session_id: session.id, content_raw: '<p>Entretien de suivi.</p>' } }),
      ),
    );
    await openSessions(page, T, S);
    const names = new Set(patients.map((p) => `${p.first_name} ${p.last_name}`));

    // At 1280 px: the table fits its room and shows whole names and tariffs.
    await expectVisible(page.locator('table.session-table tbody tr'), 'the table at 1280 px');
    const wide = await page.evaluate(() => {
      const frame = document.querySelector('.session-table__frame');
      const cut = [...document.querySelectorAll('.session-row__name')].filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.textContent);
      const probe = document.createElement('span');
      probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap';
      // Measured at once: with reduced motion every property eases in over a millisecond.
      probe.style.setProperty('transition', 'none', 'important');
      document.body.append(probe);
      const clipped = [...document.querySelectorAll('.session-row__tariff select')].filter((select) => {
        probe.style.font = getComputedStyle(select).font;
        probe.textContent = select.selectedOptions[0]?.textContent ?? '';
        return probe.offsetWidth + 24 > select.clientWidth;
      });
      probe.remove();
      return {
        overflow: frame.scrollWidth - frame.clientWidth,
        cut,
        clipped: clipped.length,
        shown: [...document.querySelectorAll('.session-row__name')].map((el) => el.textContent),
      };
    });
    if (wide.overflow > 0) fail(`the table scrolls sideways by ${wide.overflow} px at 1280 px`);
    if (wide.cut.length > 0) fail(`names cut at 1280 px: ${wide.cut.join(', ')}`);
    if (wide.clipped > 0) fail(`${wide.clipped} tariff labels cut at 1280 px`);
    const unknown = wide.shown.filter((name) => !names.has(name));
    if (unknown.length > 0) fail(`names shown otherwise than the patients': ${unknown.join(', ')}`);

    // Part of the page selected: the page's box shows the mixed state.
    const pageBox = page.getByRole('checkbox', { name: S.selectAllPage });
    await page.locator('tbody tr').nth(1).getByRole('checkbox').check();
    if (!(await pageBox.evaluate((box) => box.indeterminate))) fail('a partly selected page does not show the mixed state');
    await shots('list-full-practice');
    await pageBox.check();
    if (await pageBox.evaluate((box) => box.indeterminate)) fail('a fully selected page still shows the mixed state');
    await pageBox.uncheck();

    // At 800 px: still the table (cards come below 768 px), nothing
    // sideways, names wrapped rather than cut.
    await page.setViewportSize({ width: 800, height: 800 });
    const narrow = await page.evaluate(async () => {
      // Measured at rest: with reduced motion every property eases in over a millisecond.
      await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
      const content = document.querySelector('main');
      return {
        table: document.querySelectorAll('table.session-table tbody tr').length,
        overflow: content.scrollWidth - content.clientWidth,
        frame: document.querySelector('.session-table__frame')?.scrollWidth - document.querySelector('.session-table__frame')?.clientWidth,
        cut: [...document.querySelectorAll('.session-row__name')].filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.textContent),
      };
    });
    if (narrow.table === 0) fail('the list is no table at 800 px');
    if (narrow.overflow > 0 || narrow.frame > 0) fail(`the list scrolls sideways at 800 px (screen ${narrow.overflow} px, table ${narrow.frame} px)`);
    if (narrow.cut.length > 0) fail(`names cut at 800 px: ${narrow.cut.join(', ')}`);
    await shots('list-full-practice-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });

    // A search that finds nothing says so (a filter is set).
    await page.getByRole('searchbox', { name: S.search }).fill('zzzz');
    await expectVisible(page.getByText(S.empty), 'the empty filtered list');
  },

  async 'a patient and a session are created with the keyboard alone'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    await server.call('create_tariff', { input: PRACTICE_TARIFF });
    await server.call('create_patient', { input: { first_name: 'Zoé', last_name: 'BRÛLÉ', mutuelle_sessions: 0 } });

    // To the patients screen and its wizard.
    await tabTo(page, 'the patients entry of the sidebar', { link: S.patients });
    await page.keyboard.press('Enter');
    await expectVisible(page.getByRole('heading', { name: S.patients, level: 1 }), 'the patients screen');
    await page.keyboard.press('Control+n');
    await expectVisible(page.getByRole('heading', { name: S.wizardTitle }), 'the wizard from Ctrl+N');
    // The wizard starts each step in its first field.
    if (!(await focusLandsOn(page, '#patient-first-name'))) fail(`the wizard opened with the focus on #${await focusedId(page)}`);
    await page.keyboard.type('Ève');
    await page.keyboard.press('Tab');
    await page.keyboard.type('BÉZIER');
    await shots('keyboard-wizard');
    for (const step of [2, 3]) {
      await tabTo(page, `the next button towards step ${step}`, { button: S.next });
      await page.keyboard.press('Enter');
      await expectVisible(page.getByText(S.step(step)), `step ${step}`);
    }
    await tabTo(page, 'the create button', { button: S.createPatient });
    await page.keyboard.press('Enter');
    await page.waitForURL((url) => new URL(url).pathname === '/patients');
    const all = await server.call('get_all_patients');
    const eve = all.find((p) => p.last_name === 'BÉZIER');
    if (!eve || eve.first_name !== 'Ève') fail(`the patient typed was not created: ${JSON.stringify(all)}`);

    // To the sessions screen; Ctrl+N opens the form with the focus in the
    // patient box.
    await tabTo(page, 'the sessions entry of the sidebar', { link: S.sessions });
    await page.keyboard.press('Enter');
    await expectVisible(page.getByRole('heading', { name: S.sessions, level: 1 }), 'the sessions screen');
    await page.keyboard.press('Control+n');
    const dialog = page.getByRole('dialog', { name: S.newSession });
    await expectVisible(dialog, 'the form from Ctrl+N');
    const box = dialog.getByRole('combobox', { name: 'Patient' });
    if (!(await focusLandsOn(page, '#session-patient'))) fail(`the form opened with the focus on #${await focusedId(page)}`);

    // The patient box behaves as a combo box: arrows move, Enter picks,
    // Escape closes the list (not the dialog).
    await page.keyboard.press('ArrowDown');
    const active = () => box.getAttribute('aria-activedescendant');
    const firstActive = await active();
    if (!firstActive) fail('ArrowDown highlights no patient');
    await page.keyboard.press('ArrowDown');
    if ((await active()) === firstActive) fail('a second ArrowDown did not move');
    await page.keyboard.press('Escape');
    if ((await box.getAttribute('aria-expanded')) !== 'false') fail('Escape left the list open');
    if (!(await dialog.isVisible())) fail('Escape on the list closed the dialog');
    await page.keyboard.type('béz');
    const option = (await active()) ?? '';
    if (!(await page.locator(`#${option}`).textContent()).includes('BÉZIER')) fail('typing does not point at the first match');
    await shots('keyboard-patient-list');
    await page.keyboard.press('Enter');
    if (!(await box.inputValue()).includes('BÉZIER')) fail(`Enter did not pick the patient: ${await box.inputValue()}`);
    if (await dialog.getByText(S.patientRequired).isVisible()) fail('Enter submitted the form instead of picking');

    // The start, then the duration typed; Ctrl+N on a select of the open form
    // leaves what was typed.
    const when = daysFromToday(2, 10, 30);
    // The box is disabled while the chosen patient's history is read; the
    // focus is back in it once that is over.
    if (!(await focusLandsOn(page, '#session-patient:enabled'))) fail(`the focus left the patient box for #${await focusedId(page)}`);
    await page.keyboard.press('Tab');
    if ((await focusedId(page)) !== 'session-date') fail(`Tab from the patient led to #${await focusedId(page)}`);
    await page.keyboard.press('Control+A');
    await page.keyboard.type(typedTime(when));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('50');
    await page.keyboard.press('Tab');
    if ((await focusedId(page)) !== 'session-modality') fail(`Tab from the duration led to #${await focusedId(page)}`);
    await page.keyboard.press('Control+n');
    if ((await dialog.getByLabel(S.duration, { exact: true }).inputValue()) !== '50') fail('Ctrl+N reset the form being filled');
    if ((await dialog.getByLabel(S.date, { exact: true }).inputValue()) !== typedTime(when)) fail('Ctrl+N reset the start typed');
    await shots('keyboard-session-form');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    const list = await server.call('list_sessions', { query: { patient_id: eve.id } });
    const made = list.items[0];
    if (list.total !== 1 || made.duration_min !== 50 || made.date_start !== sessionTime(when) || made.motive !== 'new_patient') {
      fail(`the session typed was not stored as typed: ${JSON.stringify(list.items)}`);
    }

    // Ctrl+N over the patients list's edit dialog neither leaves nor resets.
    await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: S.patients, exact: true }).click();
    // Until the patients screen has loaded, the sessions' own menus are still there.
    await expectVisible(page.getByRole('heading', { name: S.patients, level: 1 }), 'the patients screen');
    await page.getByRole('button', { name: S.moreActions }).first().click();
    await page.getByRole('menuitem', { name: S.editPatient }).click();
    const edit = page.getByRole('dialog', { name: S.editPatientTitle });
    await expectVisible(edit.getByLabel(S.firstName, { exact: true }), 'the edit dialog');
    await edit.getByRole('button', { name: S.cancel, exact: true }).focus();
    await page.keyboard.press('Control+n');
    if (new URL(page.url()).pathname !== '/patients') fail(`Ctrl+N left the open edit dialog for ${page.url()}`);
    if (!(await edit.isVisible())) fail('Ctrl+N closed the edit dialog');
  },

  async 'the focus goes where the practitioner needs it next'(page, T, shots, language) {
    const S = TEXTS[language];
    // A first start that still asks the usage-statistics question.
    await page.evaluate((flag) => {
      window.sessionStorage.setItem(flag, 'yes');
      window.localStorage.removeItem('tolvarin.telemetry.consent');
    }, ASK_CONSENT);
    await page.reload();
    const consent = page.getByRole('dialog', { name: S.consentTitle });
    await expectVisible(consent, 'the usage-statistics question');
    await shots('consent-over-gate');
    await escapeDialog(page, consent, 'the usage-statistics question');
    if (!(await focusLandsOn(page, '#db-password'))) fail(`after the question the focus is on #${await focusedId(page)}, not the password`);
    // The visibility toggles are named in words.
    if ((await page.getByRole('button', { name: S.showPassword, exact: true }).count()) !== 2) fail('the visibility toggles have no name in words');
    await page.keyboard.type(PASSWORD);
    await page.getByLabel(T.confirmPassword, { exact: true }).fill(PASSWORD);
    await page.getByRole('button', { name: T.create, exact: true }).click();
    await expectUnlocked(page, T);

    // A wrong password leaves the focus in the field, ready for another try.
    await lock(page, T);
    await unlockWith(page, T, 'pas-le-bon-mot-de-passe');
    await expectVisible(page.getByRole('alert').filter({ hasText: T.wrongPassword }), 'the wrong-password message');
    if (!(await focusLandsOn(page, '#db-password'))) fail(`after a wrong password the focus is on #${await focusedId(page)}`);
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Enter');
    await expectUnlocked(page, T);

    // The master-password dialog gives the focus back to the account menu.
    await page.getByRole('button', { name: T.accountMenu }).click();
    await page.getByRole('menuitem', { name: T.changePassword }).click();
    const change = page.getByRole('dialog');
    await expectVisible(change, 'the master-password dialog');
    await escapeDialog(page, change, 'the master-password dialog');
    if (!(await focusLandsOn(page, '.user-menu__trigger'))) fail(`after the master-password dialog the focus is on ${await focusedId(page)}, not the account menu`);

    // The narrow drawer closes on Escape and gives the focus back.
    await page.setViewportSize({ width: 800, height: 800 });
    await page.getByRole('button', { name: S.toggleNavigation }).click();
    const closeNav = page.getByRole('button', { name: S.closeNavigation });
    await expectVisible(closeNav, 'the open drawer');
    await shots('drawer-open');
    await page.keyboard.press('Escape');
    await page.locator('.sidebar--open').waitFor({ state: 'detached' });
    if (!(await focusLandsOn(page, '.topbar__menu'))) fail('closing the drawer with Escape lost the focus');
  },

  async 'dates and times show and read in the interface language'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    await server.call('create_tariff', { input: PRACTICE_TARIFF });
    const patient = await addPatient(server, 'Agathe', 'Calendrier');
    await openSessions(page, T, S);
    await page.getByRole('button', { name: S.add }).first().click();
    const dialog = page.getByRole('dialog', { name: S.newSession });
    const start = dialog.getByLabel(S.date, { exact: true });
    // The browser speaks American English; the field speaks the interface's.
    const shown = await start.inputValue();
    if (!/^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/.test(shown)) fail(`the start shows as ${JSON.stringify(shown)}`);
    const now = new Date();
    if (!shown.startsWith(`${pad(now.getDate())}/${pad(now.getMonth() + 1)}/`)) fail(`the start is not day first: ${shown}`);
    if ((await start.getAttribute('placeholder')) !== S.dateTimePlaceholder) fail('the start field gives no format in the language');
    await dialog.getByRole('combobox', { name: 'Patient' }).fill('calend');
    await dialog.getByRole('option', { name: /calendrier/i }).click();
    // French practitioners write the hour with an "h".
    const typed = language === 'fr' ? '05/03/2027 14h30' : '05/03/2027 14:30';
    await start.fill(typed);
    await shots('date-typed');
    await dialog.getByRole('button', { name: S.save, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    const list = await server.call('list_sessions', { query: { patient_id: patient.id } });
    if (list.items[0]?.date_start !== '2027-03-05T14h30') fail(`the start typed was stored as ${list.items[0]?.date_start}`);

    // The filters read days in the same form; an impossible day filters nothing.
    await page.getByRole('button', { name: S.showFilters }).click();
    const from = page.getByLabel(S.dateFrom, { exact: true });
    if ((await from.getAttribute('placeholder')) !== S.datePlaceholder) fail('the filter gives no format in the language');
    await from.fill('01/03/2027');
    await page.waitForURL((url) => new URL(url).searchParams.get('dateFrom') === '2027-03-01');
    const to = page.getByLabel(S.dateTo, { exact: true });
    await to.fill('31/02/2027');
    await to.press('Tab');
    if ((await to.getAttribute('aria-invalid')) !== 'true') fail('an impossible day is not marked');
    if (new URL(page.url()).searchParams.get('dateTo')) fail('an impossible day became a filter');
    await shots('date-filters');
    await expectVisible(sessionItem(page, list.items[0].session_id), 'the session inside the range');
  },

  async 'About and Support are reached from the gate'(page, T, shots, language) {
    const S = TEXTS[language];
    await expectVisible(page.getByRole('heading', { name: T.createTitle }), 'the create form');
    await page.getByRole('button', { name: S.about, exact: true }).click();
    const about = page.getByRole('dialog', { name: S.aboutTitle });
    await expectVisible(about, 'the About dialog');
    // Its actions each sit on one row, the two further ones side by side.
    // Both are measured in one frame: the dialog opens with a scale
    // animation, so two separate measures can see it at two sizes.
    await page.evaluate(() => document.fonts.ready);
    const websiteButton = await about.getByRole('button', { name: S.website }).elementHandle();
    const contactButton = await about.getByRole('button', { name: S.contact }).elementHandle();
    const [websiteTop, contactTop] = await page.evaluate(
      ([a, b]) => [a.getBoundingClientRect().top, b.getBoundingClientRect().top],
      [websiteButton, contactButton],
    );
    if (Math.abs(websiteTop - contactTop) > 1) fail('the About actions wrap onto two rows');
    await shots('about');
    await about.getByRole('button', { name: S.contact }).click();
    const support = page.getByRole('dialog', { name: S.supportTitle });
    await expectVisible(support, 'the Support dialog');
    await expectVisible(support.getByRole('link', { name: /@/ }), 'the support address');
    const description = await support.getByText(S.supportQuestion).textContent();
    if (description !== S.supportQuestion) fail(`the support text reads ${JSON.stringify(description)}`);
    await shots('support');
    await support.getByRole('button', { name: S.close, exact: true }).filter({ hasText: S.close }).click();
    await support.waitFor({ state: 'detached' });
    await createMasterPassword(page, T);
    await lock(page, T);
    await expectVisible(page.getByRole('button', { name: S.about, exact: true }), 'About on the unlock screen');
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
  },

  async 'names and labels are sorted as the language sorts them'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    await server.call('create_tariff', { input: PRACTICE_TARIFF });
    // The core stores last names in capitals.
    for (const last of ['BRÛLÉ', 'Bernard', 'BÉZIER', 'Éluard', 'Zola']) await addPatient(server, 'Anne', last);
    await openSessions(page, T, S);
    await page.getByRole('button', { name: S.add }).first().click();
    const dialog = page.getByRole('dialog', { name: S.newSession });
    await dialog.getByRole('combobox', { name: 'Patient' }).click();
    const offered = await dialog.getByRole('listbox').getByRole('option').allTextContents();
    const expected = ['Anne BERNARD', 'Anne BÉZIER', 'Anne BRÛLÉ', 'Anne ÉLUARD', 'Anne ZOLA'];
    if (JSON.stringify(offered) !== JSON.stringify(expected)) fail(`the patients offered in the order ${offered.join(', ')}`);
    await shots('picker-order');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: T.accountMenu }).click();
    await page.getByRole('menuitem', { name: S.settings }).click();
    await page.getByRole('tab', { name: S.tariffsTab, exact: true }).click();
    await expectVisible(page.getByTestId('tariffs-page'), 'the tariffs tab');
    const titles = await page.getByRole('heading', { level: 1 }).count();
    if (titles !== 1) fail(`the tariffs tab has ${titles} level-one headings`);
  },
};
