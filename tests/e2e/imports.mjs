// End-to-end journeys of the two import wizards opened from the sessions
// screen, in both interface languages: the booking platform's appointment
// export (several hundred rows, patients already in the register, a decision
// made on a possible duplicate, rows the core refuses), then the payment
// transactions of the same patients (an ambiguous payment resolved by hand).
// The files are written to a temporary folder and given to the page's file
// input, as the file chooser would.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createMasterPassword, expectVisible, fail, PRACTICE_TARIFF, reopen } from './journeys.mjs';

const TEXTS = {
  fr: {
    sessions: 'Séances',
    addSession: 'Ajouter une séance',
    newSession: 'Nouvelle séance',
    appliedTariff: 'Tarif appliqué',
    importButton: 'Importer',
    importTitle: 'Importer des séances',
    continueDoctolib: 'Continuer avec Doctolib',
    optionsHeading: 'Que faire de chaque type de séance ?',
    next: 'Suivant',
    autoTitle: (n) => `${n} fusion(s) automatique(s) — à vérifier`,
    card: (i, n) => `Possible doublon · ${i}/${n}`,
    start: "Lancer l'import",
    partial: (created, errors) => `${created} séances importées, ${errors} erreurs`,
    errorTable: 'Détail des erreurs',
    importTransactions: 'Importer les transactions associées',
    txTitle: 'Importer des transactions',
    matched: 'Séance associée',
    choose: (row) => `Aperçu du fichier ${row}`,
    ambiguities: 'Certaines associations ambiguës doivent être sélectionnées avant import.',
    txImport: 'Importer',
    close: 'Fermer',
    wrongFormat: 'Ce fichier ne correspond pas au format attendu.',
    cancel: 'Annuler',
    amount: '65,50 €',
    invalidDateTime: 'Date ou heure invalide\u202f: ',
    patientNotFound: 'Patient introuvable',
  },
  en: {
    sessions: 'Sessions',
    addSession: 'Add session',
    newSession: 'New session',
    appliedTariff: 'Applied tariff',
    importButton: 'Import',
    importTitle: 'Import Sessions',
    continueDoctolib: 'Continue with Doctolib',
    optionsHeading: 'What should we do with each session type?',
    next: 'Next',
    autoTitle: (n) => `${n} automatic merge(s) — review`,
    card: (i, n) => `Possible duplicate · ${i}/${n}`,
    start: 'Start the import',
    partial: (created, errors) => `${created} sessions imported, ${errors} errors`,
    errorTable: 'Error details',
    importTransactions: 'Import related transactions',
    txTitle: 'Import transactions',
    matched: 'Séance associée',
    choose: (row) => `File preview ${row}`,
    ambiguities: 'Some ambiguous matches must be selected before import.',
    txImport: 'Import',
    close: 'Close',
    wrongFormat: 'This file does not match the expected format.',
    cancel: 'Cancel',
    amount: '€65.50',
    invalidDateTime: 'Invalid date/time: ',
    patientNotFound: 'Patient not found',
  },
};

const FIRST = ['Élodie', 'Marc', 'Louise', 'Jean', 'Anaïs', 'Paul', 'Zoé', 'Hugo', 'Chloé', 'Bernard'];
const LAST = ['Lefèvre', 'Durand', 'Petit', 'Roux', 'Martin', 'Bernard', 'Moreau', 'Garnier', 'Faure', 'Blanc'];
const pad = (n) => String(n).padStart(2, '0');

// The file's patient number p: Élodie Lefèvre and Paul Durand (both in the
// register before the import), then people of names of their own.
function patientName(p) {
  if (p === 0) return { first: 'Élodie', last: 'Lefèvre' };
  if (p === 1) return { first: 'Paul', last: 'Durand' };
  return { first: FIRST[p % 10], last: `${LAST[Math.floor(p / 10) % 10]}${p}` };
}
const appointmentDay = (p, v) => `${pad(1 + ((p + v) % 28))}/${pad(1 + v)}/2025`;

// 40 patients with 8 appointments each in 2025, and two more of Élodie on
// one December day (322 rows); two rows with a time the core refuses.
function appointmentExport() {
  const lines = ['\uFEFFid;Date de début;Début;Durée du RDV;Agenda;Motif du RDV;Statut;ID Patient;Nom du patient;Prénom du patient;Date de naissance;Email'];
  const row = (id, day, time, motive, status, p) => {
    const { first, last } = patientName(p);
    const email = p === 1 ? 'paul.new@exemple.fr' : `patient${p}@exemple.fr`;
    lines.push([id, day, time, '45', 'Cabinet', motive, status, `DL-${p}`, last, first, '05/03/1980', email].join(';'));
  };
  for (let p = 0; p < 40; p += 1) {
    for (let v = 0; v < 8; v += 1) {
      const time = p === 7 && v < 2 ? '24h00' : `${pad(8 + (p % 10))}h${pad((v % 4) * 15)}`;
      const status = v === 3 ? 'Absent non excusé' : v === 5 ? 'Annulé' : 'Vu';
      row(`RDV-${p}-${v}`, appointmentDay(p, v), time, v === 0 ? 'Première consultation' : 'Suivi', status, p);
    }
  }
  row('RDV-0-am', '20/12/2025', '10h00', 'Suivi', 'Vu', 0);
  row('RDV-0-pm', '20/12/2025', '16h00', 'Suivi', 'Vu', 0);
  return `${lines.join('\r\n')}\r\n`;
}

// One payment per completed appointment of the first ten patients (rows 2 to
// 69 with the refunds between them), two payments of someone unknown, and
// one payment of Élodie on the day of her two December sessions (row 72).
function transactionExport() {
  const lines = ['Date;Type;Patient;Agenda;Montant'];
  for (let p = 0; p < 10; p += 1) {
    const { first, last } = patientName(p);
    const name = `${first} ${last}`;
    for (let v = 0; v < 8; v += 1) {
      if (v === 3 || v === 5 || (p === 7 && v < 2)) continue;
      lines.push([appointmentDay(p, v), 'Paiement', name, 'Cabinet', '65,50 €'].join(';'));
    }
    lines.push([`${pad(1 + p)}/12/2025`, 'Remboursement', name, 'Cabinet', '-65,50'].join(';'));
  }
  lines.push(['03/02/2025', 'Paiement', 'Personne Inconnue', 'Cabinet', '65,50 €'].join(';'));
  lines.push(['04/02/2025', 'Paiement', 'Personne Inconnue', 'Cabinet', '65,50 €'].join(';'));
  lines.push(['20/12/2025', 'Paiement', 'Élodie Lefèvre', 'Cabinet', '60,00 €'].join(';'));
  return `${lines.join('\n')}\n`;
}

async function openSessions(page, T, S) {
  await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: S.sessions, exact: true }).click();
  await expectVisible(page.getByRole('heading', { name: S.sessions, level: 1 }), 'the sessions screen');
}

async function chooseFile(dialog, file) {
  await dialog.locator('input[type=file]').setInputFiles(file);
}

async function kpis(dialog) {
  return dialog.getByTestId('kpi-value').allTextContents();
}

// Both widths of the window: the usual one and a narrow one.
async function shotsAtBothWidths(page, shots, name) {
  await shots(`${name}-1280`);
  await page.setViewportSize({ width: 800, height: 800 });
  await shots(`${name}-800`);
  await page.setViewportSize({ width: 1280, height: 800 });
}

export const importJourneys = {
  async 'imports: appointments from the booking platform, then their payments'(page, T, shots, language, server) {
    const S = TEXTS[language];
    const folder = mkdtempSync(path.join(tmpdir(), 'tolvarin-import-'));
    try {
      const appointments = path.join(folder, 'export_rdv.csv');
      const transactions = path.join(folder, 'transactions.csv');
      writeFileSync(appointments, appointmentExport());
      writeFileSync(transactions, transactionExport());

      await createMasterPassword(page, T);
      const tariff = await server.call('create_tariff', { input: { ...PRACTICE_TARIFF, amount: 65.5, amount_minor: 6550 } });
      // Élodie is in the register as the file has her (a certain match);
      // Paul has another e-mail there (a decision to make).
      await server.call('create_patient', {
        input: { first_name: 'Élodie', last_name: 'LEFÈVRE', birth_date: '1980-03-05', email: 'patient0@exemple.fr', mutuelle_sessions: 0 },
      });
      const paul = await server.call('create_patient', {
        input: { first_name: 'Paul', last_name: 'DURAND', birth_date: '1980-03-05', email: 'paul@cabinet.fr', mutuelle_sessions: 0 },
      });
      await reopen(page, T);

      await openSessions(page, T, S);
      await page.getByRole('button', { name: S.importButton, exact: true }).click();
      const wizard = page.getByRole('dialog', { name: S.importTitle });
      await expectVisible(wizard, 'the appointment import wizard');
      await shotsAtBothWidths(page, shots, 'picker');
      await wizard.getByRole('button', { name: S.continueDoctolib }).click();
      await expectVisible(wizard.getByTestId('appointments-file-input'), 'the file step');
      await shots('file');

      await chooseFile(wizard, appointments);
      await expectVisible(wizard.getByText(S.optionsHeading), 'the options step');
      // 322 rows, none still to come; one decision (Paul).
      if (JSON.stringify(await kpis(wizard)) !== JSON.stringify(['322', '321', '0', '1'])) fail(`unexpected figures: ${await kpis(wizard)}`);
      await shotsAtBothWidths(page, shots, 'options');

      await wizard.getByRole('button', { name: S.next, exact: true }).click();
      await wizard.getByRole('button', { name: S.autoTitle(1) }).click();
      const card = wizard.getByRole('article', { name: S.card(1, 1) });
      await expectVisible(card, 'the card of the possible duplicate');
      // Keep the file's e-mail for Paul.
      await card.getByRole('button', { name: 'Tolvarin ⇄' }).first().click();
      await expectVisible(card.getByRole('button', { name: 'CSV ⇄' }), 'the file chosen as source');
      await shotsAtBothWidths(page, shots, 'conflicts');

      await wizard.getByRole('button', { name: S.start }).click();
      await expectVisible(wizard.getByText(S.partial(320, 2)), 'the partial result');
      await expectVisible(wizard.getByRole('heading', { name: S.errorTable }), 'the error table');
      await expectVisible(wizard.getByText('L58'), 'the first refused row');
      // The core's reasons, in the interface's language.
      await expectVisible(wizard.getByText(S.invalidDateTime, { exact: false }), 'the reason of a refused row');
      await shotsAtBothWidths(page, shots, 'result');

      const list = await server.call('list_sessions', { query: { page: 1, page_size: 1 } });
      if (list.total !== 320) fail(`expected 320 sessions, found ${list.total}`);
      const merged = await server.call('get_patient', { id: paul.id });
      if (merged.email !== 'paul.new@exemple.fr') fail(`Paul's e-mail is ${merged.email}`);
      const history = await server.call('list_patient_merge_events', { patientId: paul.id });
      if (history.length !== 1 || history[0].data_source !== 'csv') fail(`unexpected merge history: ${JSON.stringify(history)}`);

      // The payments of the same patients.
      await wizard.getByRole('button', { name: new RegExp(S.importTransactions) }).click();
      const tx = page.getByRole('dialog', { name: S.txTitle });
      await expectVisible(tx, 'the transaction import wizard');
      await chooseFile(tx, transactions);
      await expectVisible(tx.getByText(S.matched), 'the matches');
      await expectVisible(tx.getByText(S.ambiguities), 'the warning about the ambiguous payment');
      await expectVisible(tx.getByText(S.amount).first(), 'the amounts in the interface language');
      await expectVisible(tx.getByText(S.patientNotFound, { exact: true }).first(), 'an unmatched payment with its reason');
      const importButton = tx.getByRole('button', { name: S.txImport, exact: true });
      if (!(await importButton.isDisabled())) fail('the import was offered with an ambiguous payment undecided');
      await shotsAtBothWidths(page, shots, 'transactions-matches');
      const ambiguous = tx.getByRole('combobox', { name: S.choose(72) });
      const choices = await ambiguous.locator('option').allTextContents();
      await ambiguous.selectOption({ label: choices[1] });
      await ambiguous.scrollIntoViewIfNeeded();
      await shotsAtBothWidths(page, shots, 'transactions-choice');
      await importButton.click();
      await expectVisible(tx.getByText(S.partial(59, 2)), 'the transaction result');
      await shotsAtBothWidths(page, shots, 'transactions-result');
      const paid = await server.call('list_sessions', { query: { page: 1, page_size: 1, payment_status: 'paid' } });
      // The honoured sessions were written paid already; the payments only
      // change their tariff where the amounts differ.
      if (paid.total === 0) fail('no paid session');
      const tariffs = await server.call('list_tariffs');
      if (!tariffs.some((t) => t.label === 'Import transaction 60.00€' && t.amount_minor === 6000)) fail('the tariff of 60 was not created');
      if (tariffs.some((t) => t.label.startsWith('Import transaction 65.50'))) fail(`a tariff was created for the existing ${tariff.label}`);
      await tx.getByRole('button', { name: S.close, exact: true }).last().click();
      await tx.waitFor({ state: 'detached' });
      // The tariff the payments created is offered at once by the session form.
      await page.getByRole('button', { name: S.addSession }).first().click();
      const form = page.getByRole('dialog', { name: S.newSession });
      await expectVisible(form, 'the new-session dialog');
      const offered = form.getByLabel(S.appliedTariff, { exact: true }).locator('option', { hasText: 'Import transaction 60.00€' });
      await offered.waitFor({ state: 'attached' }).catch(() => fail('the imported tariff is not offered by the session form'));
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  },

  async 'imports: a file of the wrong kind is named plainly'(page, T, shots, language) {
    const S = TEXTS[language];
    const folder = mkdtempSync(path.join(tmpdir(), 'tolvarin-import-'));
    try {
      const transactions = path.join(folder, 'transactions.csv');
      writeFileSync(transactions, transactionExport());
      await createMasterPassword(page, T);
      await openSessions(page, T, S);
      await page.getByRole('button', { name: S.importButton, exact: true }).click();
      const wizard = page.getByRole('dialog', { name: S.importTitle });
      await wizard.getByRole('button', { name: S.continueDoctolib }).click();
      await chooseFile(wizard, transactions);
      await expectVisible(page.getByText(S.wrongFormat), 'the wrong-format message');
      await expectVisible(wizard.getByTestId('appointments-file-input'), 'the file step again');
      await shots('wrong-file');
      await wizard.getByRole('button', { name: S.cancel, exact: true }).click();
      await wizard.waitFor({ state: 'detached' });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  },
};
