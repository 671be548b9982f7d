// End-to-end journeys of the patient screens: the register, the creation
// wizard, the edit dialog, deletion and the patient record. They run in the
// harness of journeys.mjs (one fresh server per journey, both languages).
import {
  PASSWORD,
  PRACTICE_TARIFF,
  createMasterPassword,
  expectFocusOn,
  expectUnlocked,
  expectVisible,
  fail,
  lock,
  reopen,
  unlockWith,
} from './journeys.mjs';

const LONG_FIRST = 'Marie-Françoise-Bénédicte-Éléonore';
const LONG_LAST = 'de La Tour d’Auvergne-Montmorency-Laval-Beauharnais-Saint-Exupéry';

// The texts the patient journeys read or click, per interface language.
const TEXTS = {
  fr: {
    patients: 'Patients',
    mainMenu: 'Menu principal',
    add: 'Ajouter un patient',
    emptyTitle: 'Aucun patient pour le moment',
    wizardTitle: 'Nouveau patient',
    step: (n) => `Étape ${n}/3`,
    draftSaved: 'Brouillon enregistré à',
    firstName: 'Prénom *',
    lastName: 'Nom *',
    preferred: "Prénom d'usage",
    defaultTariff: 'Tarif par défaut',
    appliedRate: 'Tarif appliqué',
    rate: '60,00 €',
    birthDate: 'Date de naissance',
    civility: 'Civilité',
    sex: 'Sexe',
    email: 'Email',
    phone: 'Téléphone',
    number: 'Numéro',
    streetType: 'Type de voie',
    street: 'Nom de voie',
    postal: 'Code postal',
    city: 'Ville',
    mutuelle: 'Mutuelle',
    mutuelleCount: 'Séances remboursables / an',
    notes: 'Notes',
    next: 'Suivant',
    previous: 'Précédent',
    cancel: 'Annuler',
    create: 'Créer le patient',
    search: 'Rechercher par prénom ou nom',
    noResult: 'Aucun résultat',
    more: "Plus d'actions",
    editItem: 'Modifier le patient',
    deleteItem: 'Supprimer',
    editTitle: 'Modifier les informations du patient',
    update: 'Mettre à jour le patient',
    updated: 'Patient mis à jour.',
    saveError: "Impossible d'enregistrer le patient",
    phoneTooLong: 'Ce champ ne peut pas dépasser 20 caractères.',
    deleteTitle: 'Supprimer le patient',
    deleteConfirm: (name, count) => `Supprimer ${name} ? ${count} séance(s) rattachée(s). Cette action est irréversible.`,
    back: 'Retour aux patients',
    newSession: 'Nouvelle séance',
    editInfo: 'Modifier les informations',
    overviewTab: "Vue d'ensemble",
    notesTab: 'Notes',
    history: 'Historique des séances',
    saveNote: 'Enregistrer la note',
    noteSaved: 'Note enregistrée',
    unsaved: 'Modifications non enregistrées',
    discardTitle: 'Abandonner les modifications ?',
    keepEditing: "Continuer l'édition",
    sortLastSession: /Trier Dernière séance/,
    loadingPatient: 'Chargement du patient…',
    encrypted: 'Dossier chiffré localement',
    count: (total) => `${total} patient${total > 1 ? 's' : ''}`,
    missingTitle: 'Patient introuvable',
    dateInvalid: 'Date invalide\u202f: saisissez une date qui existe, au format jj/mm/aaaa.',
    missingText: "Ce patient n'existe pas ou a été supprimé.",
  },
  en: {
    patients: 'Patients',
    mainMenu: 'Main menu',
    add: 'Add patient',
    emptyTitle: 'No patients yet',
    wizardTitle: 'New patient',
    step: (n) => `Step ${n}/3`,
    draftSaved: 'Draft saved at',
    firstName: 'First name *',
    lastName: 'Last name *',
    preferred: 'Preferred first name',
    defaultTariff: 'Default tariff',
    appliedRate: 'Applied rate',
    rate: '€60.00',
    birthDate: 'Date of birth',
    civility: 'Title',
    sex: 'Sex',
    email: 'Email',
    phone: 'Phone',
    number: 'Number',
    streetType: 'Street type',
    street: 'Street name',
    postal: 'Postal code',
    city: 'City',
    mutuelle: 'Health insurance',
    mutuelleCount: 'Reimbursable sessions / year',
    notes: 'Notes',
    next: 'Next',
    previous: 'Previous',
    cancel: 'Cancel',
    create: 'Create patient',
    search: 'Search by first or last name',
    noResult: 'No results',
    more: 'More actions',
    editItem: 'Edit patient',
    deleteItem: 'Delete',
    editTitle: 'Edit patient information',
    update: 'Update patient',
    updated: 'Patient updated.',
    saveError: 'Unable to save patient',
    phoneTooLong: 'This field cannot exceed 20 characters.',
    deleteTitle: 'Delete patient',
    deleteConfirm: (name, count) => `Delete ${name}? ${count} linked session(s). This action cannot be undone.`,
    back: 'Back to patients',
    newSession: 'New session',
    editInfo: 'Edit patient information',
    overviewTab: 'Overview',
    notesTab: 'Notes',
    history: 'Session history',
    saveNote: 'Save note',
    noteSaved: 'Note saved',
    unsaved: 'Unsaved changes',
    discardTitle: 'Discard changes?',
    keepEditing: 'Keep editing',
    sortLastSession: /Sort Last session/,
    loadingPatient: 'Loading patient…',
    encrypted: 'Record encrypted locally',
    count: (total) => `${total} patient${total > 1 ? 's' : ''}`,
    missingTitle: 'Patient not found',
    dateInvalid: 'Invalid date: enter a date that exists, as dd/mm/yyyy.',
    missingText: 'This patient does not exist or was deleted.',
  },
};

// Goes to an address inside the page, as a link would.
async function goTo(page, to) {
  await page.evaluate((address) => {
    window.history.pushState({}, '', address);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, to);
}

// ---- steps ----------------------------------------------------------------

// Calls the core the way the page does, for setting up data the screens of
// this branch cannot enter themselves (sessions).
async function core(page, command, args) {
  const reply = await page.evaluate(
    async ({ command, args }) => {
      const token = document.querySelector('meta[name="tolvarin-token"]')?.getAttribute('content') ?? '';
      const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tolvarin-Token': token },
        body: JSON.stringify(args),
      });
      return response.json();
    },
    { command, args },
  );
  if (!reply?.ok) fail(`${command} was refused: ${JSON.stringify(reply?.value)}`);
  return reply.value;
}

const pad = (n) => String(n).padStart(2, '0');
function sessionTime(daysFromToday, hour) {
  const d = new Date();
  d.setDate(d.getDate() + daysFromToday);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(hour)}h00`;
}

async function addSession(page, patientId, daysFromToday, { motive = 'follow_up', status = 'completed', modality = 'in_person' } = {}) {
  return core(page, 'create_session', {
    input: {
      patient_id: patientId,
      date_start: sessionTime(daysFromToday, 10),
      duration_min: 50,
      modality,
      motive,
      status,
      payment_status: 'unpaid',
      tariff_id: null,
      payment_method: null,
    },
  });
}

async function openPatients(page, P) {
  await page.getByRole('navigation', { name: P.mainMenu }).getByRole('link', { name: P.patients }).click();
  await expectVisible(page.getByRole('heading', { name: P.patients, level: 1 }), 'the patients screen');
}

// Walks the wizard through its three steps with the given entries.
async function createWithWizard(page, P, person, shots) {
  await page.getByRole('button', { name: P.add }).first().click();
  await expectVisible(page.getByRole('heading', { name: P.wizardTitle }), 'the creation wizard');
  await expectVisible(page.getByText(P.step(1)), 'the first step');
  const next = page.getByRole('button', { name: P.next, exact: true });
  if (await next.isEnabled()) fail('"Next" is enabled before the names are typed');
  await shots?.('wizard-identity-empty');
  await page.getByLabel(P.firstName, { exact: true }).fill(person.first);
  await page.getByLabel(P.lastName, { exact: true }).fill(person.last);
  if (person.preferred) await page.getByLabel(P.preferred, { exact: true }).fill(person.preferred);
  if (person.tariff) await page.getByLabel(P.defaultTariff, { exact: true }).selectOption({ label: person.tariff });
  if (person.birthDate) await page.getByLabel(P.birthDate, { exact: true }).fill(person.birthDate);
  if (person.civility) await page.getByLabel(P.civility, { exact: true }).selectOption(person.civility);
  if (person.sex) await page.getByLabel(P.sex, { exact: true }).selectOption(person.sex);
  await expectVisible(page.getByText(P.draftSaved), 'the draft note');
  await shots?.('wizard-identity-filled');
  await next.click();

  await expectVisible(page.getByText(P.step(2)), 'the contact step');
  if (person.email) await page.getByLabel(P.email, { exact: true }).fill(person.email);
  if (person.phone) await page.getByLabel(P.phone, { exact: true }).fill(person.phone);
  if (person.address) {
    await page.getByLabel(P.number, { exact: true }).fill(person.address.number);
    await page.getByLabel(P.streetType, { exact: true }).selectOption(person.address.type);
    await page.getByLabel(P.street, { exact: true }).fill(person.address.street);
    await page.getByLabel(P.postal, { exact: true }).fill(person.address.postal);
    await page.getByLabel(P.city, { exact: true }).fill(person.address.city);
  }
  if (person.mutuelle) {
    await page.getByLabel(P.mutuelle, { exact: true }).selectOption('yes');
    await page.getByLabel(P.mutuelleCount, { exact: true }).fill(String(person.mutuelle));
  }
  await shots?.('wizard-contact');
  await next.click();

  await expectVisible(page.getByText(P.step(3)), 'the notes step');
  if (person.notes) await page.getByLabel(P.notes, { exact: true }).fill(person.notes);
  await shots?.('wizard-notes');
  await page.getByRole('button', { name: P.create, exact: true }).click();
  await expectVisible(page.getByRole('heading', { name: P.patients, level: 1 }), 'the list after creating');
}

// Holds the calls of one command until released (later calls pass at once), so that a screen's
// loading state stays on screen long enough to be seen.
async function holdCommand(page, command) {
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  const pattern = `**/ipc/${command}`;
  await page.route(pattern, async (route) => {
    await released;
    await route.continue();
  });
  return () => release();
}

const row = (page, name) => page.getByRole('row').filter({ has: page.getByRole('button', { name, exact: true }) });

// ---- journeys -------------------------------------------------------------

export const patientJourneys = {
  async 'the address of an unknown or deleted patient says so and leads back to the list'(page, T, shots, language) {
    const P = TEXTS[language];
    await createMasterPassword(page, T);
    const kept = await core(page, 'create_patient', { input: { first_name: 'Léa', last_name: 'Petit', mutuelle_sessions: 0 } });
    const gone = await core(page, 'create_patient', { input: { first_name: 'Hugo', last_name: 'Bernard', mutuelle_sessions: 0 } });
    await core(page, 'delete_patient', { id: gone.id });

    const missing = page.getByRole('region', { name: P.missingTitle });
    for (const address of [`/patients/${gone.id}`, `/patients/${gone.id}/notes`]) {
      await goTo(page, address);
      await expectVisible(missing.getByText(P.missingText), `what ${address} says`);
      if ((await page.getByRole('tab', { name: P.notesTab }).count()) > 0) fail(`${address} still shows the record's tabs`);
      // Through the list, so that the next address is read afresh.
      await goTo(page, '/patients');
      await missing.waitFor({ state: 'detached' });
    }
    await goTo(page, '/patients/99999');
    await expectVisible(page.getByRole('heading', { level: 1, name: P.missingTitle }), 'what an unknown patient says');
    await expectVisible(missing.getByText(P.missingText), 'why an unknown patient cannot be shown');
    await shots('patient-missing');
    await missing.getByRole('button', { name: P.back }).click();
    await expectVisible(page.getByRole('heading', { name: P.patients, level: 1 }), 'the list after the missing patient');
    await expectVisible(row(page, 'Léa PETIT'), 'the patients in the list');
    // A patient that exists opens as before.
    await goTo(page, `/patients/${kept.id}`);
    await expectVisible(page.getByRole('heading', { name: 'Léa PETIT', level: 1 }), 'the record of an existing patient');
  },


  async 'patients created with the wizard are found, edited and deleted'(page, T, shots, language) {
    const P = TEXTS[language];
    await createMasterPassword(page, T);
    await core(page, 'create_tariff', { input: PRACTICE_TARIFF });
    await reopen(page, T);
    await openPatients(page, P);
    await expectVisible(page.getByText(P.emptyTitle), 'the empty register');
    await shots('list-empty');

    await createWithWizard(
      page,
      P,
      {
        first: 'camille',
        last: 'Durand',
        // Typed as the interface shows dates (day first in both languages).
        birthDate: '12/04/1985',
        civility: 'mme',
        tariff: PRACTICE_TARIFF.label,
        sex: 'F',
        email: 'camille.durand@example.org',
        phone: '+33 6 12 34 56 78',
        address: { number: '12', type: 'Rue', street: 'des Lilas', postal: '69003', city: 'Lyon' },
        mutuelle: 10,
        notes: 'Adressée par son médecin traitant.',
      },
      shots,
    );
    // The core keeps names in their stored form: first name capitalised,
    // last name in capitals.
    const name = 'Camille DURAND';
    await expectVisible(row(page, name), 'the new patient in the list');
    await expectVisible(page.getByText(P.count(1)), 'the header count');
    await createWithWizard(page, P, { first: 'Élodie', last: 'Martin' });
    await shots('list-two-patients');

    // Search: accents and case do not matter.
    const search = page.getByRole('searchbox', { name: P.search });
    await search.fill('elodie');
    await expectVisible(row(page, 'Élodie MARTIN'), 'the patient found without accents');
    await row(page, name).waitFor({ state: 'detached' });
    await search.fill('zzz');
    await expectVisible(page.getByText(P.noResult), 'the filtered empty state');
    await shots('list-no-result');
    await search.fill('dura');
    await expectVisible(row(page, name), 'the patient found by part of the last name');
    await shots('list-search');

    // Edit: a phone number the core refuses shows under its field.
    await row(page, name).getByRole('button', { name: P.more }).click();
    await page.getByRole('menuitem', { name: P.editItem }).click();
    const dialog = page.getByRole('dialog', { name: P.editTitle });
    await expectVisible(dialog, 'the edit dialog');
    const phone = dialog.getByLabel(P.phone, { exact: true });
    // The record fills the form once it has arrived.
    await phone.page().waitForFunction((el) => el.value === '+33 6 12 34 56 78', await phone.elementHandle()).catch(() => {});
    if ((await phone.inputValue()) !== '+33 6 12 34 56 78') fail('the edit dialog did not show the stored phone');
    await expectFocusOn(page, dialog.getByLabel(P.firstName, { exact: true }), 'the first field of the edit dialog');

    // A date that does not exist says so under its field, and is not saved as none.
    const birth = dialog.getByLabel(P.birthDate, { exact: true });
    await birth.fill('31/02/2090');
    await birth.press('Tab');
    const unreadable = dialog.getByRole('alert').filter({ hasText: P.dateInvalid });
    await expectVisible(unreadable, 'the message of a date that does not exist');
    const describedBy = (await birth.getAttribute('aria-describedby')) ?? '';
    if (!describedBy.split(' ').includes(await unreadable.getAttribute('id'))) fail('the date message is not tied to its field');
    await shots('edit-date-invalid');
    await birth.fill('12/04/1985');
    await birth.press('Tab');
    await unreadable.waitFor({ state: 'detached' });
    await phone.fill('+33 (0)6 12 34 56 78 90 12');
    await dialog.getByRole('button', { name: P.update }).click();
    await expectVisible(dialog.getByRole('alert').filter({ hasText: P.phoneTooLong }), "the core's phone refusal under the field");
    await expectVisible(page.getByText(P.saveError), 'the save-error toast');
    await shots('edit-refused');
    await phone.fill('04 78 00 00 00');
    await dialog.getByLabel(P.city, { exact: true }).fill('Villeurbanne');
    await dialog.getByRole('button', { name: P.update }).click();
    await expectVisible(page.getByText(P.updated), 'the updated toast');
    await dialog.waitFor({ state: 'detached' });
    // The focus comes back to the row's menu button, not to the page.
    await expectFocusOn(page, row(page, name).getByRole('button', { name: P.more }), "the row's actions button");

    // The record shows the change.
    await row(page, name).getByRole('button', { name, exact: true }).click();
    await expectVisible(page.getByRole('heading', { name, level: 1 }), 'the patient record');
    await expectVisible(page.getByText('04 78 00 00 00'), 'the new phone on the record');
    const rate = page.getByText(P.appliedRate).locator('..');
    await expectVisible(rate.getByText(P.rate), 'the default tariff as the applied rate');
    await page.getByRole('button', { name: P.back }).click();

    // Delete, after the warning.
    await expectVisible(row(page, name), 'the patient back in the list');
    await row(page, name).getByRole('button', { name: P.more }).click();
    await page.getByRole('menuitem', { name: P.deleteItem }).click();
    const confirm = page.getByRole('dialog', { name: P.deleteTitle });
    await expectVisible(confirm.getByText(P.deleteConfirm(name, 0)), 'the delete warning');
    await shots('delete-confirm');
    await confirm.getByRole('button', { name: P.deleteItem, exact: true }).click();
    await confirm.waitFor({ state: 'detached' });
    await row(page, name).waitFor({ state: 'detached' });
    await expectVisible(row(page, 'Élodie MARTIN'), 'the other patient kept');
  },

  async 'patient record asks the sessions screen for a new session'(page, T, shots, language) {
    const P = TEXTS[language];
    await createMasterPassword(page, T);
    await openPatients(page, P);
    await createWithWizard(page, P, { first: 'Hugo', last: 'Bernard', email: 'hugo@example.org' });
    const name = 'Hugo BERNARD';
    await row(page, name).getByRole('button', { name, exact: true }).click();
    await expectVisible(page.getByRole('heading', { name, level: 1 }), 'the patient record');
    const patientId = new URL(page.url()).pathname.split('/').pop();
    if (!/^\d+$/.test(patientId)) fail(`unexpected record address ${page.url()}`);
    // The sessions screen reads its start action and patient from the
    // address, then tidies the address: watch every address taken.
    const asked = page.waitForEvent('framenavigated', {
      predicate: (frame) => {
        const url = new URL(frame.url());
        return url.pathname === '/sessions' && url.searchParams.get('action') === 'create' && url.searchParams.get('patientId') === patientId;
      },
    });
    await page.getByRole('button', { name: P.newSession }).click();
    await asked;
    // Where the session form exists it opens with the patient chosen;
    // until then the sessions place says it is not there yet.
    const dialog = page.getByRole('dialog');
    await expectVisible(dialog.or(page.getByText(T.pending)), 'the sessions screen');
    if (await dialog.isVisible()) {
      const shown = await dialog.evaluate((el) =>
        [el.innerText, ...[...el.querySelectorAll('input')].map((i) => i.value), ...[...el.querySelectorAll('select')].map((s) => s.selectedOptions[0]?.text ?? '')].join('\n'),
      );
      if (!shown.includes(name)) fail(`the session form did not preselect ${name}`);
    }
    await shots('sessions-asked');
  },

  async 'patient record shows the history and the notes, long names fit'(page, T, shots, language) {
    const P = TEXTS[language];
    await createMasterPassword(page, T);
    // Data the practice would hold after a few weeks: a patient with a very
    // long name and a history of sessions, and a few others.
    const tariff = await core(page, 'create_tariff', { input: PRACTICE_TARIFF });
    const long = await core(page, 'create_patient', {
      input: {
        default_tariff_id: tariff.id,
        first_name: LONG_FIRST,
        last_name: LONG_LAST,
        mutuelle_sessions: 6,
        email: 'marie-francoise.de-la-tour-dauvergne-montmorency@cabinet-example.org',
        phone: '+33 1 23 45 67 89',
        birth_date: '1979-11-03',
      },
    });
    await addSession(page, long.id, -90, { motive: 'new_patient' });
    await addSession(page, long.id, -60, { modality: 'remote' });
    await addSession(page, long.id, -30, { status: 'no_show' });
    await addSession(page, long.id, 7, { status: 'to_do' });
    const others = [
      ['Léa', 'Petit'],
      ['Noah', 'Moreau'],
      ['Chloé', 'Lefebvre'],
      ['Jules', 'Garnier'],
      ['Inès', 'Faure'],
      ['Louis', 'Rousseau'],
      ['Jade', 'Blanc'],
      ['Arthur', 'Guerin'],
      ['Manon', 'Muller'],
      ['Gabriel', 'Henry'],
      ['Zoé', 'Roussel'],
    ];
    for (const [index, [first, last]] of others.entries()) {
      const other = await core(page, 'create_patient', { input: { first_name: first, last_name: last, mutuelle_sessions: index % 4 === 0 ? 8 : 0 } });
      if (index % 3 === 0) await addSession(page, other.id, -5 - index * 4, { motive: 'new_patient' });
    }
    const releaseList = await holdCommand(page, 'get_all_patients');
    await openPatients(page, P);
    await expectVisible(page.locator('.patient-list__loading'), 'the loading rows');
    await shots('list-loading');
    releaseList();
    const longName = `${LONG_FIRST} ${LONG_LAST.toUpperCase()}`;
    await expectVisible(page.getByRole('button', { name: longName, exact: true }), 'the long name in the list');
    const range = page.getByText(language === 'fr' ? '1-10 sur 12' : '1-10 of 12');
    await expectVisible(range, 'the first page of 12 patients');
    await range.scrollIntoViewIfNeeded();
    await shots('list-long-name');
    await page.getByRole('button', { name: P.sortLastSession }).click();
    await shots('list-sorted-by-last-session');

    const releaseRecord = await holdCommand(page, 'get_patient');
    await page.getByRole('button', { name: longName, exact: true }).click();
    await expectVisible(page.getByText(P.loadingPatient), 'the loading record');
    await shots('record-loading');
    releaseRecord();
    await expectVisible(page.getByRole('heading', { name: longName, level: 1 }), 'the record of the long name');
    await expectVisible(page.getByText(P.history), 'the session history');
    await shots('record-overview');
    await page.getByText(P.encrypted).scrollIntoViewIfNeeded();
    await shots('record-history');

    await page.getByRole('tab', { name: P.notesTab }).click();
    const editor = page.getByRole('textbox', { name: language === 'fr' ? 'Notes de séance' : 'Session notes' });
    await expectVisible(editor, 'the note editor');
    await editor.fill('Travail sur le sommeil ; reprise progressive du sport.');
    await expectVisible(page.getByText(P.unsaved), 'the unsaved marker');
    await page.getByRole('button', { name: P.saveNote }).scrollIntoViewIfNeeded();
    await shots('record-notes-dirty');
    // Another session with unsaved changes asks first.
    await page.locator('[data-testid^="notes-session-"]').nth(1).click();
    await expectVisible(page.getByRole('dialog', { name: P.discardTitle }), 'the discard question');
    await page.getByRole('button', { name: P.keepEditing }).click();
    await page.getByRole('button', { name: P.saveNote }).click();
    await expectVisible(page.getByText(P.noteSaved), 'the note-saved toast');
    await page.getByText(P.unsaved).waitFor({ state: 'detached' });
    await shots('record-notes-saved');

    await page.getByRole('button', { name: P.editInfo }).click();
    await expectVisible(page.getByRole('dialog', { name: P.editTitle }), 'the edit dialog from the record');
    await shots('record-edit-dialog');
    await page.keyboard.press('Escape');

    // The draft of an unfinished new patient is dropped by a lock.
    await page.getByRole('button', { name: P.back }).click();
    await page.getByRole('button', { name: P.add }).first().click();
    await page.getByLabel(P.firstName, { exact: true }).fill('Brouillon');
    await expectVisible(page.getByText(P.draftSaved), 'the draft note');
    await page.getByRole('button', { name: P.cancel }).click();
    await page.getByRole('button', { name: P.add }).first().click();
    if ((await page.getByLabel(P.firstName, { exact: true }).inputValue()) !== 'Brouillon') fail('the draft was not kept after a cancel');
    const stored = await page.evaluate(() => JSON.stringify(Object.entries(window.localStorage)));
    if (stored.includes('Brouillon')) fail('the draft reached the browser storage');
    await lock(page, T);
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    if ((await page.getByLabel(P.firstName, { exact: true }).inputValue()) !== '') fail('the draft survived the lock');
  },
};
