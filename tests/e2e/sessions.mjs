// End-to-end journeys of the sessions screen, the session form, the bulk
// actions and the session notes, in both interface languages. Records that a
// journey only needs as a starting point are made through the core's own
// commands over the loopback bridge; everything the journey checks goes
// through the page.
import { createMasterPassword, expectUnlocked, expectVisible, fail, GENERATION_MS, PASSWORD, PRACTICE_TARIFF, reopen, unlockWith } from './journeys.mjs';

const TEXTS = {
  fr: {
    sessions: 'Séances',
    add: 'Ajouter une séance',
    newSession: 'Nouvelle séance',
    editSession: 'Modifier la séance',
    searchPatient: 'Rechercher un patient',
    save: 'Enregistrer',
    date: 'Date et heure',
    duration: 'Durée (min)',
    modality: 'Modalité',
    motiveForcedNew: 'Première séance : motif imposé.',
    motiveForcedFollowUp: 'Patient avec historique : motif imposé.',
    empty: 'Aucune séance ne correspond à vos filtres actuels.',
    emptyNone: 'Aucune séance pour le moment',
    listError: 'Impossible de charger les séances',
    overlap: 'Ce créneau chevauche une autre séance. Réduisez la durée ou choisissez un autre horaire.',
    showFilters: 'Afficher les filtres',
    search: 'Rechercher par prénom ou nom',
    next: 'Suivant',
    patientColumn: 'Patient',
    dateColumn: 'Date',
    reset: 'Réinitialiser',
    moreActions: "Plus d'actions",
    edit: 'Modifier la séance',
    updated: 'Séance mise à jour.',
    remote: 'À distance',
    toInPerson: 'Passer en présentiel',
    payment: 'Paiement',
    paid: 'Payé',
    unpaid: 'Impayé',
    bulkUpdated: (n) => `${n} séance(s) mise(s) à jour.`,
    selected: (n) => `Sélection : ${n}`,
    selectAllFiltered: (n) => `Sélectionner les ${n} séances filtrées`,
    filteredScope: (n) => `Portée filtrée : ${n}`,
    notesTitle: 'Notes de séance',
    saveNote: 'Enregistrer la note',
    unsaved: 'Modifications non enregistrées',
    discardTitle: 'Abandonner les modifications ?',
    keepEditing: "Continuer l'édition",
    discard: 'Abandonner',
    noteSaved: 'Note enregistrée',
    bold: 'Gras',
    bill: 'Facturer',
    toBill: (n) => `Séances à facturer (${n})`,
    noTariff: (n) => `Sans tarif — exclues (${n})`,
    generate: 'Générer la facture',
    generated: (n) => `${n} factures générées.`,
    cancel: 'Annuler',
    clear: 'Effacer la sélection',
    openProfile: 'Ouvrir la fiche séance',
    profileTitle: (id) => `Fiche séance #${id}`,
    back: 'Retour aux séances',
    tracking: 'Séances à facturer',
    billingStatus: 'Statut facturation',
    regenerate: 'Régénérer la facture',
    billing: 'Facturation...',
    openInvoice: 'Ouvrir facture',
    sendEmail: 'Envoyer par email',
    deposit: "Déposer sur l'espace patient",
    deleteAction: 'Supprimer',
    recapTitle: 'Facturation terminée',
    close: 'Fermer',
    wordsOnly: 'Recherche par mots seulement',
    searchBox: 'Recherche globale',
    activity: 'Suivi de mon activité',
  },
  en: {
    sessions: 'Sessions',
    add: 'Add session',
    newSession: 'New session',
    editSession: 'Edit session',
    searchPatient: 'Search a patient',
    save: 'Save',
    date: 'Date and time',
    duration: 'Duration (min)',
    modality: 'Modality',
    motiveForcedNew: 'First session: motive forced.',
    motiveForcedFollowUp: 'Returning patient: motive forced.',
    empty: 'No sessions match your current filters.',
    emptyNone: 'No sessions yet',
    listError: 'Unable to load sessions',
    overlap: 'This time slot overlaps with another session. Reduce the duration or choose a different time.',
    showFilters: 'Show filters',
    search: 'Search by first or last name',
    next: 'Next',
    patientColumn: 'Patient',
    dateColumn: 'Date',
    reset: 'Reset',
    moreActions: 'More actions',
    edit: 'Edit',
    updated: 'Session updated.',
    remote: 'Remote',
    toInPerson: 'Switch to in person',
    payment: 'Payment',
    paid: 'Paid',
    unpaid: 'Unpaid',
    bulkUpdated: (n) => `${n} session(s) updated.`,
    selected: (n) => `Selected: ${n}`,
    selectAllFiltered: (n) => `Select all ${n} filtered sessions`,
    filteredScope: (n) => `Filtered scope: ${n}`,
    notesTitle: 'Session notes',
    saveNote: 'Save note',
    unsaved: 'Unsaved changes',
    discardTitle: 'Discard changes?',
    keepEditing: 'Keep editing',
    discard: 'Discard',
    noteSaved: 'Note saved',
    bold: 'Bold',
    bill: 'Bill',
    toBill: (n) => `Sessions to bill (${n})`,
    noTariff: (n) => `No tariff — excluded (${n})`,
    generate: 'Generate invoice',
    generated: (n) => `${n} invoices generated.`,
    cancel: 'Cancel',
    clear: 'Clear selection',
    openProfile: 'Open session profile',
    profileTitle: (id) => `Session profile #${id}`,
    back: 'Back to sessions',
    tracking: 'Sessions to invoice',
    billingStatus: 'Billing status',
    regenerate: 'Regenerate invoice',
    billing: 'Billing...',
    openInvoice: 'Open invoice',
    sendEmail: 'Send via email',
    deposit: 'Deposit to patient portal',
    deleteAction: 'Delete',
    recapTitle: 'Billing complete',
    close: 'Close',
    wordsOnly: 'Searching by words only',
    searchBox: 'Global search',
    activity: 'Activity tracking',
  },
};

// ---- the core, for starting points ----------------------------------------

// The core's answer to a command, over the loopback bridge (a refusal fails
// the journey).
const core = (server, command, args = {}) => server.call(command, args);

const pad = (n) => String(n).padStart(2, '0');
// A local time as the core stores a session start (2026-03-01T14h30).
const sessionTime = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}h${pad(d.getMinutes())}`;
// The same time as the practitioner types it in the form (day first, 24 h,
// in both interface languages).
export const typedTime = (d) => `${pad(d.getDate())}/${pad(d.getMonth() + 1)}/${d.getFullYear()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;

function daysFromToday(days, hours, minutes = 0) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  d.setHours(hours, minutes, 0, 0);
  return d;
}

async function addPatient(server, first, last, extra = {}) {
  return core(server, 'create_patient', { input: { first_name: first, last_name: last, mutuelle_sessions: 0, ...extra } });
}

// A past session; the first of a patient is a new-patient session.
async function addPastSession(server, patient, when, { first = false, modality = 'in_person', tariffId = null, paid = false } = {}) {
  return core(server, 'create_session', {
    input: {
      patient_id: patient.id,
      date_start: sessionTime(when),
      duration_min: 45,
      modality,
      motive: first ? 'new_patient' : 'follow_up',
      status: 'completed',
      payment_status: paid ? 'paid' : 'unpaid',
      tariff_id: tariffId,
      payment_method: null,
    },
  });
}

// The practice's usual tariff.
async function addTariff(server) {
  return core(server, 'create_tariff', { input: PRACTICE_TARIFF });
}

const fullName = (patient) => `${patient.first_name} ${patient.last_name}`;

// ---- steps ----------------------------------------------------------------

async function openSessions(page, T, S) {
  await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: S.sessions, exact: true }).click();
  await expectVisible(page.getByRole('heading', { name: S.sessions, level: 1 }), 'the sessions screen');
}

// Loads an address of the page; the page starts locked, so unlock again.
async function gotoAndUnlock(page, T, server, pathAndSearch) {
  const origin = new URL(server.address).origin;
  await page.goto(`${origin}${pathAndSearch}`);
  await unlockWith(page, T, PASSWORD);
  // The screen may open a dialog of its own at once: wait for the gate only.
  await page.getByRole('heading', { name: T.unlockTitle }).waitFor({ state: 'detached' });
}

async function reloadAndUnlock(page, T) {
  await page.reload();
  await unlockWith(page, T, PASSWORD);
  await expectUnlocked(page, T);
}

async function waitForAddress(page, predicate, what) {
  try {
    await page.waitForURL((url) => predicate(new URL(url)));
  } catch {
    fail(`the address never showed ${what}: ${page.url()}`);
  }
}

function rowOf(page, sessionId) {
  return page.getByTestId(`session-row-${sessionId}`);
}

// The session's own page, reached from a list; its address carries the list.
async function expectProfile(page, S, sessionId, what) {
  await expectVisible(page.getByRole('heading', { name: S.profileTitle(sessionId), level: 1 }), what);
  if (new URL(page.url()).pathname !== `/sessions/${sessionId}`) fail(`${what} is at ${page.url()}`);
}

// The profile's Back button: the sessions list with `params` in its address.
async function backToList(page, S, params, what) {
  await page.getByRole('link', { name: S.back }).click();
  await waitForAddress(
    page,
    (url) => url.pathname === '/sessions' && Object.entries(params).every(([name, value]) => url.searchParams.get(name) === value),
    what,
  );
  await expectVisible(page.getByRole('heading', { name: S.sessions, level: 1 }), what);
}

// The list's form at the window's width: the table, whole within its room
// (nothing scrolls sideways), with the payment of every row, or the cards.
async function expectListForm(page, form, what) {
  const shown = form === 'table' ? page.locator('table.session-table') : page.locator('.session-cards');
  await expectVisible(shown, `the ${form} ${what}`);
  if (form !== 'table') return;
  const fit = await page.evaluate(async () => {
    // Measured at rest: with reduced motion every property eases in over a millisecond.
    await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
    const frame = document.querySelector('.session-table__frame');
    const rows = [...document.querySelectorAll('table.session-table tbody tr')];
    return {
      overflow: frame.scrollWidth - frame.clientWidth,
      withoutPayment: rows.filter((row) => !row.querySelector('select[aria-label]')).length,
      // A tariff cut in its cell names itself in full on hover.
      unnamed: [...document.querySelectorAll('.session-row__tariff select')].filter(
        (select) => select.title !== (select.selectedOptions[0]?.textContent ?? ''),
      ).length,
    };
  });
  if (fit.overflow > 0) fail(`the table is ${fit.overflow} px wider than its room ${what}`);
  if (fit.withoutPayment > 0) fail(`${fit.withoutPayment} rows without their payment ${what}`);
  if (fit.unnamed > 0) fail(`${fit.unnamed} tariffs without their full label on hover ${what}`);
}

// With the search box focused, and so widened, the words-only notice and
// the breadcrumb share the top bar without covering each other.
async function expectTopBarClear(page, S, what, shots = null) {
  await expectVisible(page.getByTestId('indexing-indicator').filter({ hasText: S.wordsOnly }), `the words-only notice ${what}`);
  await page.getByRole('combobox', { name: S.searchBox }).focus();
  const crossed = await page.evaluate(async () => {
    await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
    const notice = document.querySelector('[data-testid="indexing-indicator"]').getBoundingClientRect();
    const crumbs = document.querySelector('nav.breadcrumb');
    const room = crumbs.getBoundingClientRect();
    // What of each item is painted: clipped by the breadcrumb when it cuts.
    const clips = getComputedStyle(crumbs).overflow !== 'visible';
    return [...crumbs.querySelectorAll('li')]
      .map((item) => ({ text: item.textContent, right: Math.min(item.getBoundingClientRect().right, clips ? room.right : Infinity) }))
      .filter((item) => item.right > notice.left + 0.5)
      .map((item) => item.text);
  });
  if (crossed.length > 0) fail(`the words-only notice covers the breadcrumb ${what}: ${crossed.join(' / ')}`);
  await shots?.('topbar-search-focused');
  // Escape leaves the box, and its list goes with it.
  await page.getByRole('combobox', { name: S.searchBox }).press('Escape');
}

// The open row menu's entries, in order, and the disabled ones among them.
async function menuEntries(page) {
  const items = page.getByRole('menu').getByRole('menuitem');
  await expectVisible(items, 'the row menu');
  const names = await items.allInnerTexts();
  const disabled = [];
  for (const [index, name] of names.entries()) {
    if ((await items.nth(index).getAttribute('aria-disabled')) === 'true') disabled.push(name);
  }
  return { names: names.map((n) => n.trim()), disabled: disabled.map((n) => n.trim()) };
}

// ---- journeys -------------------------------------------------------------

export const sessionJourneys = {
  async 'plan sessions from the sessions screen and from a patient'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await addTariff(server);
    const patient = await addPatient(server, 'Marie-Christine', 'de La Rochefoucauld-Montmorency', {
      email: 'marie-christine.rochefoucauld@example.org',
    });
    await reopen(page, T);
    await openSessions(page, T, S);
    // A new practice: the list says there is no session yet, not that the
    // (unset) filters match none.
    await expectVisible(page.getByText(S.emptyNone), 'the empty practice');
    if (await page.getByText(S.empty).isVisible()) fail('an empty practice was told its filters match nothing');
    await shots('sessions-empty');

    await page.getByRole('button', { name: S.add }).first().click();
    const dialog = page.getByRole('dialog', { name: S.newSession });
    await expectVisible(dialog, 'the new-session dialog');
    await dialog.getByRole('combobox', { name: 'Patient' }).fill('roche');
    await dialog.getByRole('option', { name: new RegExp(patient.first_name) }).click();
    await expectVisible(dialog.getByText(S.motiveForcedNew), 'the forced new-patient motive');
    await shots('form-create');
    await dialog.getByRole('button', { name: S.save, exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await expectVisible(page.getByRole('link', { name: fullName(patient) }), 'the planned session in the list');
    const [first] = (await core(server, 'list_sessions', { query: { patient_id: patient.id } })).items;
    if (!first || first.motive !== 'new_patient' || first.status !== 'to_do' || first.tariff_id !== tariff.id) {
      fail(`unexpected first session: ${JSON.stringify(first)}`);
    }
    await shots('list-one-session');

    // From the patient: the form opens with the patient chosen and the
    // follow-up motive forced.
    await gotoAndUnlock(page, T, server, `/sessions?action=create&patientId=${patient.id}`);
    const again = page.getByRole('dialog', { name: S.newSession });
    await expectVisible(again, 'the dialog opened from the patient');
    await expectVisible(again.getByText(S.motiveForcedFollowUp), 'the forced follow-up motive');
    const box = again.getByRole('combobox', { name: 'Patient' });
    if (!(await box.inputValue()).includes(patient.first_name)) fail('the patient was not preselected');
    await waitForAddress(page, (url) => !url.searchParams.has('action') && !url.searchParams.has('patientId'), 'the start action consumed');
    // The same slot as the first session: the core refuses the overlap.
    const [day, time] = first.date_start.split('T');
    const [y, m, d] = day.split('-');
    await again.getByLabel(S.date).fill(`${d}/${m}/${y} ${time.replace('h', ':')}`);
    await again.getByRole('button', { name: S.save, exact: true }).click();
    await expectVisible(again.getByRole('alert').filter({ hasText: S.overlap }), 'the overlap refusal');
    await shots('form-overlap');
    const tomorrow = daysFromToday(1, 10, 30);
    await again.getByLabel(S.date).fill(typedTime(tomorrow));
    await again.getByRole('button', { name: S.save, exact: true }).click();
    await again.waitFor({ state: 'detached' });
    const list = await core(server, 'list_sessions', { query: { patient_id: patient.id } });
    if (list.total !== 2) fail(`expected 2 sessions, found ${list.total}`);
    const planned = list.items.find((item) => item.date_start === sessionTime(tomorrow));
    if (!planned || planned.motive !== 'follow_up') fail(`the follow-up session is missing: ${JSON.stringify(list.items)}`);
    await expectVisible(rowOf(page, planned.session_id), 'the second session in the list');
    await shots('list-two-sessions');
  },

  async 'filter, sort and page the sessions with the state in the address'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await addTariff(server);
    const people = [
      await addPatient(server, 'Alice', 'Martin'),
      await addPatient(server, 'Bernard', 'Dubois'),
      await addPatient(server, 'Chloé', 'Lefèvre-Saint-Amand de Villeneuve'),
    ];
    let day = 1;
    let remoteOfBernard = 0;
    for (let i = 0; i < 8; i += 1) {
      for (const [index, patient] of people.entries()) {
        const modality = (i + index) % 3 === 0 ? 'remote' : 'in_person';
        if (index === 1 && modality === 'remote') remoteOfBernard += 1;
        await addPastSession(server, patient, daysFromToday(-day, 9 + index), {
          first: i === 0,
          modality,
          tariffId: day % 4 === 0 ? null : tariff.id,
          paid: day % 3 === 0 && day % 4 !== 0,
        });
        day += 1;
      }
    }
    await openSessions(page, T, S);
    const pager = page.getByRole('navigation', { name: language === 'fr' ? 'Pagination des séances' : 'Session pages' });
    await expectVisible(pager.getByText('/ 3'), 'three pages');
    await shots('list-page-1');
    await pager.scrollIntoViewIfNeeded();
    await shots('list-page-1-bottom');

    await pager.getByRole('button', { name: S.next }).click();
    await waitForAddress(page, (url) => url.searchParams.get('page') === '2', 'page 2');
    await page.getByRole('button', { name: S.patientColumn, exact: true }).click();
    await waitForAddress(
      page,
      (url) => url.searchParams.get('sortBy') === 'patient' && url.searchParams.get('sortOrder') === 'asc',
      'the patient sort',
    );
    await page.getByRole('button', { name: S.showFilters }).click();
    await page.getByLabel(S.modality, { exact: true }).selectOption('remote');
    await page.getByRole('searchbox', { name: S.search }).fill('dubo');
    await waitForAddress(
      page,
      (url) => url.searchParams.get('modality') === 'remote' && url.searchParams.get('search') === 'dubo',
      'the modality filter and the search',
    );
    // Narrowing keeps page 2, which the narrowed list does not fill.
    await expectVisible(page.getByText(S.empty), 'the empty page 2 of the narrowed list');
    const kept = new URL(page.url()).search;
    await shots('list-filtered-page-2');

    await reloadAndUnlock(page, T);
    if (new URL(page.url()).search !== kept) fail(`the reload changed the address: ${page.url()}`);
    if ((await page.getByLabel(S.modality, { exact: true }).inputValue()) !== 'remote') fail('the modality filter was lost');
    if ((await page.getByRole('searchbox', { name: S.search }).inputValue()) !== 'dubo') fail('the search was lost');
    await page.getByRole('button', { name: S.reset, exact: true }).click();
    await waitForAddress(page, (url) => url.searchParams.get('page') === '1' && !url.searchParams.has('modality'), 'the reset');
    await page.getByLabel(S.modality, { exact: true }).selectOption('remote');
    await page.getByRole('searchbox', { name: S.search }).fill('dubo');
    await waitForAddress(page, (url) => url.searchParams.get('search') === 'dubo', 'the search again');
    const rows = page.locator('tbody tr');
    await expectVisible(rows.first(), 'the filtered rows');
    await page.waitForFunction((n) => document.querySelectorAll('tbody tr').length === n, remoteOfBernard);
    const names = await page.locator('tbody .session-row__name').allInnerTexts();
    if (names.some((name) => !name.includes('Bernard'))) fail(`the search let other patients through: ${names}`);
    await shots('list-filtered');

    // The date sort flips on a second press; the address follows.
    await page.getByRole('button', { name: S.dateColumn, exact: true }).click();
    await waitForAddress(page, (url) => url.searchParams.get('sortBy') === 'date' && url.searchParams.get('sortOrder') === 'desc', 'the date sort');
    await page.getByRole('button', { name: S.dateColumn, exact: true }).click();
    await waitForAddress(page, (url) => url.searchParams.get('sortOrder') === 'asc', 'the ascending date sort');
  },

  async 'open a session from the sessions list and from the billing screen, and come back to the list as it was'(page, T, shots, language, server) {
    const S = TEXTS[language];
    // No model to search by meaning (the hub is down): the top bar says so.
    await server.standins.script('model_hub', Array.from({ length: 40 }, () => ({ status: 503 })));
    await createMasterPassword(page, T);
    const tariff = await addTariff(server);
    const bernard = await addPatient(server, 'Bernard', 'Dubois');
    const alice = await addPatient(server, 'Alice', 'Martin');
    const older = await addPastSession(server, bernard, daysFromToday(-6, 10), { first: true, tariffId: tariff.id });
    const newer = await addPastSession(server, bernard, daysFromToday(-3, 10), { tariffId: tariff.id, paid: true });
    await addPastSession(server, alice, daysFromToday(-2, 9), { first: true, tariffId: tariff.id });
    // A no-show on the seeded cancellation tariff, as every imported one is.
    const cancellation = (await core(server, 'list_tariffs')).find((t) => t.is_cancellation);
    const noShow = await core(server, 'create_session', {
      input: {
        patient_id: alice.id,
        date_start: sessionTime(daysFromToday(-1, 9)),
        duration_min: 45,
        modality: 'in_person',
        motive: 'follow_up',
        status: 'no_show',
        payment_status: 'unpaid',
        tariff_id: cancellation.id,
        payment_method: null,
      },
    });
    await reopen(page, T);
    await openSessions(page, T, S);
    // From 768 px the list is a table with the payment of every row.
    await expectListForm(page, 'table', 'at 1280 px');
    await expectVisible(rowOf(page, noShow.id), 'the no-show in the table');
    await shots('list-with-no-show');
    // The narrowest room a table has: beside the sidebar at 1024 px.
    await page.setViewportSize({ width: 1024, height: 800 });
    await expectListForm(page, 'table', 'at 1024 px');
    await page.setViewportSize({ width: 768, height: 800 });
    await expectListForm(page, 'table', 'at 768 px');
    await page.setViewportSize({ width: 760, height: 800 });
    await expectListForm(page, 'cards', 'below 768 px');
    await page.setViewportSize({ width: 1280, height: 800 });
    await expectTopBarClear(page, S, 'on the sessions list');

    // A narrowed, sorted list.
    await page.getByRole('searchbox', { name: S.search }).fill('dubo');
    await page.getByRole('button', { name: S.patientColumn, exact: true }).click();
    const listed = { search: 'dubo', sortBy: 'patient', sortOrder: 'asc' };
    await waitForAddress(page, (url) => Object.entries(listed).every(([k, v]) => url.searchParams.get(k) === v), 'the narrowed list');
    await page.waitForFunction(() => document.querySelectorAll('tbody tr').length === 2);
    await shots('list-with-open-buttons');

    // The row's open button.
    await rowOf(page, older.id).getByRole('button', { name: S.openProfile }).click();
    await expectProfile(page, S, older.id, 'the profile opened by its button');
    await expectTopBarClear(page, S, 'on the session profile', shots);
    await shots('profile-from-list');
    await backToList(page, S, listed, 'the list after Back');
    if ((await page.getByRole('searchbox', { name: S.search }).inputValue()) !== 'dubo') fail('Back lost the search');
    await expectVisible(rowOf(page, older.id), 'the narrowed rows after Back');

    // A double click on the row, away from its controls.
    await rowOf(page, newer.id).locator('td.session-row__date').dblclick();
    await expectProfile(page, S, newer.id, 'the profile opened by a double click');
    await backToList(page, S, listed, 'the list after the second Back');

    // A double click on a control of the row opens nothing.
    await rowOf(page, newer.id).getByRole('checkbox').dblclick();
    if (new URL(page.url()).pathname !== '/sessions') fail('a double click on the row\'s box opened the session');

    // The cards of a narrow window open the same way.
    await page.setViewportSize({ width: 700, height: 860 });
    const card = page.getByTestId(`session-card-${older.id}`);
    await expectVisible(card, 'the session cards');
    await shots('cards-with-open-buttons');
    await card.locator('.session-card__date').dblclick();
    await expectProfile(page, S, older.id, 'the profile opened from a card');
    await backToList(page, S, listed, 'the cards after Back');
    await card.getByRole('button', { name: S.openProfile }).click();
    await expectProfile(page, S, older.id, 'the profile opened by the card\'s button');
    await page.setViewportSize({ width: 1280, height: 800 });

    // From the billing screen, whose address holds nothing: Back leads to
    // the sessions list with that screen's filters.
    await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: S.tracking, exact: true }).click();
    await expectVisible(page.getByRole('heading', { name: S.tracking, level: 1 }), 'the billing screen');
    await expectTopBarClear(page, S, 'on the billing screen');
    await rowOf(page, newer.id).locator('td.session-row__date').dblclick();
    await expectProfile(page, S, newer.id, 'the profile opened from the billing screen');
    await backToList(page, S, { paymentStatus: 'paid', billingStatus: 'pending' }, 'the list with the billing filters');
    const filters = page.locator('#session-advanced-filters');
    if ((await filters.getByLabel(S.payment, { exact: true }).inputValue()) !== 'paid') fail('the payment filter was not carried');
    if ((await filters.getByLabel(S.billingStatus, { exact: true }).inputValue()) !== 'pending') fail('the billing status was not carried');
    await expectVisible(rowOf(page, newer.id), 'the paid session to invoice in the list');
    await shots('list-with-billing-filters');
    await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: S.activity, exact: true }).click();
    await expectVisible(page.locator('nav.breadcrumb').getByText(S.activity, { exact: true }), 'the activity screen');
    await expectTopBarClear(page, S, 'on the activity screen');
  },

  async 'the row menu bills a session, says so while its invoice is made, then offers to regenerate, open and send it'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await addTariff(server);
    const patient = await addPatient(server, 'Lucie', 'Fontaine', { email: 'lucie@example.org' });
    const first = await addPastSession(server, patient, daysFromToday(-4, 11), { first: true, tariffId: tariff.id });
    const second = await addPastSession(server, patient, daysFromToday(-2, 11), { tariffId: tariff.id });
    await reopen(page, T);
    await openSessions(page, T, S);

    await rowOf(page, first.id).getByRole('button', { name: S.moreActions }).click();
    let menu = await menuEntries(page);
    if (menu.names.join('|') !== [S.bill, S.openInvoice, S.edit, S.deleteAction].join('|')) fail(`unexpected menu of a session to bill: ${menu.names}`);
    await page.getByRole('menuitem', { name: S.bill, exact: true }).click();
    const prompt = page.getByRole('dialog').filter({ hasText: S.toBill(1) });
    await expectVisible(prompt, 'the prompt for one session');

    // The invoice's file is held back: the generation runs meanwhile.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route('**/ipc/save_invoice_pdf', async (route) => {
      await held;
      await route.continue();
    });
    await prompt.getByRole('button', { name: S.generate, exact: true }).click();
    await prompt.waitFor({ state: 'detached' });
    await rowOf(page, second.id).getByRole('button', { name: S.moreActions }).click();
    menu = await menuEntries(page);
    if (menu.names[0] !== S.billing || !menu.disabled.includes(S.billing)) fail(`no disabled "${S.billing}" while a generation runs: ${JSON.stringify(menu)}`);
    await shots('row-menu-while-billing');
    if (await page.getByRole('menu').isVisible()) await page.keyboard.press('Escape');
    release();
    const recap = page.getByRole('dialog', { name: S.recapTitle });
    await expectVisible(recap, 'the recap');
    await page.unroute('**/ipc/save_invoice_pdf');
    await recap.getByRole('button', { name: S.close, exact: true }).last().click();
    await recap.waitFor({ state: 'detached' });

    // The invoiced row: regenerate, open and send first, editing fifth.
    const numberOf = async () =>
      (await core(server, 'list_sessions', { query: { patient_id: patient.id } })).items.find((item) => item.session_id === first.id)
        ?.invoice_number;
    if (!(await numberOf())) fail('the session was not invoiced');
    await rowOf(page, first.id).getByRole('button', { name: S.moreActions }).click();
    menu = await menuEntries(page);
    const expected = [S.regenerate, S.openInvoice, S.sendEmail, S.deposit, S.edit, S.deleteAction];
    if (menu.names.join('|') !== expected.join('|')) fail(`unexpected menu of an invoiced session: ${menu.names}`);
    if (menu.disabled.join('|') !== [S.edit, S.deleteAction].join('|')) fail(`unexpected disabled entries: ${menu.disabled}`);
    await shots('row-menu-invoiced');
    // The narrow screenshot shows the cards, which closes the table's menu.
    const regenerate = page.getByRole('menuitem', { name: S.regenerate, exact: true });
    if (!(await regenerate.isVisible())) await rowOf(page, first.id).getByRole('button', { name: S.moreActions }).click();
    await regenerate.click();
    const again = page.getByRole('dialog').filter({ hasText: S.toBill(1) });
    await expectVisible(again, 'the prompt to regenerate the invoice');
    await again.getByRole('button', { name: S.generate, exact: true }).click();
    await expectVisible(page.getByRole('dialog', { name: S.recapTitle }), 'the recap of the regenerated invoice');
    if (!(await numberOf())) fail('the regenerated session has no invoice number');
  },

  async 'edit a session'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const patient = await addPatient(server, 'Jean', 'Valjean');
    const session = await addPastSession(server, patient, daysFromToday(-2, 14), { first: true });
    await openSessions(page, T, S);
    const row = rowOf(page, session.id);
    await expectVisible(row, 'the session row');
    await row.getByRole('button', { name: S.moreActions }).click();
    await shots('row-menu');
    // The narrow screenshot shows the cards, which closes the table's menu.
    const edit = page.getByRole('menuitem', { name: S.edit });
    if (!(await edit.isVisible())) await row.getByRole('button', { name: S.moreActions }).click();
    await edit.click();
    const dialog = page.getByRole('dialog', { name: S.editSession });
    await expectVisible(dialog, 'the edit dialog');
    await dialog.getByLabel(S.duration, { exact: true }).fill('60');
    await dialog.getByLabel(S.modality, { exact: true }).selectOption('remote');
    await shots('form-edit');
    await dialog.getByRole('button', { name: S.save, exact: true }).click();
    await expectVisible(page.getByText(S.updated), 'the saved toast');
    await dialog.waitFor({ state: 'detached' });
    await expectVisible(row.getByRole('button', { name: S.toInPerson }), 'the remote modality in the row');
    const stored = await core(server, 'get_session', { id: session.id });
    if (stored.duration_min !== 60 || stored.modality !== 'remote') fail(`the change was not stored: ${JSON.stringify(stored)}`);
  },

  async 'change modality and payment of several sessions at once'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await addTariff(server);
    const patient = await addPatient(server, 'Lucie', 'Fontaine');
    const ids = [];
    for (let i = 0; i < 3; i += 1) {
      const session = await addPastSession(server, patient, daysFromToday(-(i + 1), 11), { first: i === 0, tariffId: tariff.id });
      ids.push(session.id);
    }
    await openSessions(page, T, S);
    for (const id of ids.slice(0, 2)) await rowOf(page, id).getByRole('checkbox').check();
    await expectVisible(page.getByText(S.selected(2)), 'two sessions selected');
    await page.getByRole('button', { name: S.modality, exact: true }).click();
    await shots('bulk-modality-menu');
    await page.getByRole('menuitem', { name: S.remote }).click();
    await expectVisible(page.getByText(S.bulkUpdated(2)), 'the modality toast');
    await expectVisible(page.getByText(S.selected(0)), 'the cleared selection');
    for (const id of ids) {
      const stored = await core(server, 'get_session', { id });
      const expected = ids.indexOf(id) < 2 ? 'remote' : 'in_person';
      if (stored.modality !== expected) fail(`session ${id} has modality ${stored.modality}, expected ${expected}`);
    }

    // Every filtered session: the payment menu reaches all three.
    await page.getByRole('button', { name: S.selectAllFiltered(3) }).click();
    await expectVisible(page.getByText(S.filteredScope(3)), 'the filtered scope');
    await page.getByRole('button', { name: S.payment, exact: true }).click();
    await page.getByRole('menuitem', { name: S.paid, exact: true }).click();
    await expectVisible(page.getByText(S.bulkUpdated(3)), 'the payment toast');
    await shots('bulk-payment-done');
    const list = await core(server, 'list_sessions', { query: { patient_id: patient.id } });
    if (list.items.some((item) => item.payment_status !== 'paid')) fail(`payment not applied: ${JSON.stringify(list.items)}`);
  },

  async 'bill sessions ticked on two pages, then every filtered session over three pages'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await addTariff(server);
    const patient = await addPatient(server, 'Lucie', 'Fontaine', { email: 'lucie@example.org' });
    // 25 sessions, newest first on three pages of ten; four have no tariff.
    const ids = [];
    for (let i = 0; i < 25; i += 1) {
      const withTariff = i % 6 !== 5;
      const session = await addPastSession(server, patient, daysFromToday(-(25 - i), 11), { first: i === 0, tariffId: withTariff ? tariff.id : null });
      ids.unshift(session.id);
    }
    await openSessions(page, T, S);
    const prompt = page.getByRole('dialog').filter({ hasText: S.toBill(0).replace(/\(0\)$/, '') });

    // A row of the first page and one of the third.
    await rowOf(page, ids[0]).getByRole('checkbox').check();
    await page.getByRole('button', { name: S.next, exact: true }).click();
    await page.getByRole('button', { name: S.next, exact: true }).click();
    await rowOf(page, ids[21]).getByRole('checkbox').check();
    await expectVisible(page.getByText(S.selected(2)), 'two sessions selected on two pages');
    await page.getByRole('button', { name: S.bill, exact: true }).click();
    await expectVisible(prompt.getByText(S.toBill(2), { exact: true }), 'both ticked sessions in the prompt');
    await prompt.getByRole('button', { name: S.cancel, exact: true }).click();
    await prompt.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: S.clear, exact: true }).click();

    // Every filtered session: the 21 with a tariff are invoiced.
    await page.getByRole('button', { name: S.selectAllFiltered(25) }).click();
    await expectVisible(page.getByText(S.filteredScope(25)), 'the filtered scope');
    await page.getByRole('button', { name: S.bill, exact: true }).click();
    await expectVisible(prompt.getByText(S.toBill(21), { exact: true }), 'the 21 billable sessions in the prompt');
    await expectVisible(prompt.getByText(S.noTariff(4)), 'the 4 sessions without a tariff');
    await shots('bill-all-filtered-prompt');
    await prompt.getByRole('button', { name: S.generate, exact: true }).click();
    await expectVisible(page.getByText(S.generated(21)).first(), 'the 21 invoices made', GENERATION_MS);
    const stored = await core(server, 'list_sessions', { query: { patient_id: patient.id, page_size: 100 } });
    const invoiced = stored.items.filter((item) => (item.invoice_number ?? '') !== '');
    if (invoiced.length !== 21) fail(`${invoiced.length} sessions were invoiced instead of 21`);
    if (invoiced.some((item) => !item.tariff_label)) fail('a session without a tariff was invoiced');
  },

  async 'write a session note, meet the unsaved-changes question, save it'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const patient = await addPatient(server, 'Paul', 'Éluard');
    const older = await addPastSession(server, patient, daysFromToday(-9, 10), { first: true });
    const newer = await addPastSession(server, patient, daysFromToday(-2, 10));
    await gotoAndUnlock(page, T, server, `/patients/${patient.id}/notes?sessionId=${newer.id}`);
    const editor = page.getByRole('textbox', { name: S.notesTitle });
    await expectVisible(editor, 'the note editor');
    await editor.click();
    await page.keyboard.type('Premier entretien, anxiété au travail.');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: S.bold }).click();
    await page.keyboard.type('Objectif : sommeil');
    await expectVisible(page.getByText(S.unsaved), 'the unsaved marker');
    await shots('note-dirty');

    // Leaving for the other session with unsaved changes asks first.
    await page.getByTestId(`notes-session-${older.id}`).click();
    const question = page.getByRole('dialog', { name: S.discardTitle });
    await expectVisible(question, 'the unsaved-changes question');
    await shots('note-discard-question');
    await question.getByRole('button', { name: S.keepEditing }).click();
    await question.waitFor({ state: 'detached' });
    if ((await page.getByTestId(`notes-session-${newer.id}`).getAttribute('aria-current')) !== 'true') fail('the selection moved');
    await expectVisible(editor.getByText('Objectif : sommeil'), 'the kept draft');

    await page.getByRole('button', { name: S.saveNote }).click();
    await expectVisible(page.getByText(S.noteSaved), 'the saved toast');
    await page.getByText(S.unsaved).waitFor({ state: 'detached' });
    const timeline = await core(server, 'get_patient_session_timeline', { patientId: patient.id });
    const stored = timeline.find((entry) => entry.session_id === newer.id)?.note_full ?? '';
    if (!stored.includes('<strong>Objectif : sommeil</strong>')) fail(`the note was not stored: ${stored}`);
    await shots('note-saved');

    // A clean note lets the other session open at once; the note is kept.
    await page.getByTestId(`notes-session-${older.id}`).click();
    if (await page.getByRole('dialog').isVisible()) fail('a saved note still asked before leaving');
    await page.getByTestId(`notes-session-${newer.id}`).click();
    await expectVisible(editor.getByText('Premier entretien, anxiété au travail.'), 'the saved note');
    await reloadAndUnlock(page, T);
    await expectVisible(page.getByRole('textbox', { name: S.notesTitle }).getByText('Objectif : sommeil'), 'the note after a reload');

    // Discarding drops the draft.
    await page.getByRole('textbox', { name: S.notesTitle }).click();
    await page.keyboard.type(' brouillon');
    await page.getByTestId(`notes-session-${older.id}`).click();
    await page.getByRole('dialog', { name: S.discardTitle }).getByRole('button', { name: S.discard, exact: true }).click();
    await expectVisible(page.getByTestId(`notes-session-${older.id}`).and(page.locator('[aria-current="true"]')), 'the other session');
    await page.getByTestId(`notes-session-${newer.id}`).click();
    if (await page.getByText('brouillon').isVisible()) fail('the discarded draft came back');
  },

  async 'see the sessions screen loading, failing and in a narrow window'(page, T, shots, language, server) {
    const S = TEXTS[language];
    await createMasterPassword(page, T);
    const people = [
      await addPatient(server, 'Anne-Sophie', 'Delacroix-Beaumarchais de Saint-Exupéry'),
      await addPatient(server, 'Léo', 'Petit'),
    ];
    for (let i = 0; i < 4; i += 1) {
      for (const [index, patient] of people.entries()) {
        await addPastSession(server, patient, daysFromToday(-(i * 2 + index + 1), 15), { first: i === 0, modality: index ? 'remote' : 'in_person' });
      }
    }
    // The list answers late: the screen shows its loading blocks meanwhile.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route('**/ipc/list_sessions', async (route) => {
      await held;
      await route.continue();
    });
    await openSessions(page, T, S);
    await expectVisible(page.locator('.session-skeleton'), 'the loading blocks');
    // Asked for less motion, the placeholders pulse once and rest.
    const looping = await page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations === Infinity)
        .map((a) => a.animationName),
    );
    if (looping.length > 0) fail(`still looping with reduced motion: ${[...new Set(looping)].join(', ')}`);
    await shots('list-loading');
    release();
    await expectVisible(page.locator('tbody tr'), 'the rows after loading');
    await page.unroute('**/ipc/list_sessions');

    // A refused list shows the error line; the filters stay usable.
    await page.route('**/ipc/list_sessions', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, value: { Database: '[list_sessions] disk I/O error' } }) }),
    );
    await page.getByRole('searchbox', { name: S.search }).fill('x');
    await expectVisible(page.getByRole('alert').filter({ hasText: S.listError }), 'the list error');
    await shots('list-error');
    await page.unroute('**/ipc/list_sessions');
    await page.getByRole('searchbox', { name: S.search }).fill('');
    await expectVisible(page.locator('tbody tr'), 'the rows again');

    // A narrow window shows one card per session.
    await page.setViewportSize({ width: 420, height: 860 });
    await expectVisible(page.locator('.session-card'), 'the session cards');
    if ((await page.locator('table').count()) !== 0) fail('the table stayed in a narrow window');
    await shots('list-narrow');
    await page.getByRole('button', { name: S.add }).click();
    await expectVisible(page.getByRole('dialog', { name: S.newSession }), 'the dialog in a narrow window');
    await shots('form-narrow');
  },
};
