// End-to-end journeys of the billing settings (invoice settings and the
// numbering series) and of the e-mail message templates, in both interface
// languages. What the journeys check they read back from the core's own
// commands over the loopback bridge.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  asDesktopWindow,
  createMasterPassword,
  expectUnlocked,
  expectVisible,
  fail,
  GENERATION_MS,
  openSettingsTab,
  PASSWORD,
  PRACTICE_TARIFF,
  reopen,
  unlockWith,
} from './journeys.mjs';

const TEXTS = {
  fr: {
    billingTab: 'Facturation',
    templatesTab: "Modèles d'e-mail",
    prefix: 'Préfixe de numérotation',
    numbering: 'Numérotation des factures',
    format: 'Format',
    yearMonth: 'Année-mois + séquence (F-202609-0001)',
    custom: 'Personnalisé',
    template: 'Gabarit',
    padding: 'Largeur de la séquence',
    next: 'Prochain numéro',
    save: 'Enregistrer',
    numberingSaved: 'Numérotation enregistrée.',
    lowerTitle: 'Abaisser le prochain numéro ?',
    keep: 'Garder le numéro actuel',
    displayName: 'Nom affiché',
    civility: 'Civilité',
    structure: 'Nom du cabinet',
    invoiceKind: 'Facture',
    libreoffice: 'Utiliser LibreOffice pour générer les PDFs',
    outputDir: 'Dossier de sortie des factures',
    settingsSaved: 'Paramètres de facturation enregistrés.',
    previewInvoice: 'Prévisualiser la facture',
    previewDone: 'Prévisualisation générée.',
    practitioner: 'Données du praticien',
    appearance: 'Apparence de la facture',
    paymentMethods: 'Moyens de paiement',
    single: 'Singulier',
    plural: 'Pluriel',
    subjectSingle: 'Sujet (1 facture)',
    subjectMultiple: 'Sujet (plusieurs factures)',
    bodySingle: 'Corps email (1 facture)',
    firstName: 'Prénom',
    year: 'Année',
    templatesSaved: 'Modèles enregistrés.',
    body: 'Merci pour votre confiance',
    passwordElsewhere: 'Le mot de passe SMTP enregistré a été chiffré pour une autre base de données',
    tracking: 'Séances à facturer',
    bill: 'Facturer',
    promptTitle: 'Confirmer la génération de facture',
    toBill: 'Séances à facturer (2)',
    generate: 'Générer la facture',
    recapTitle: 'Facturation terminée',
    generated: '2 factures générées.',
    close: 'Fermer',
    invoice: 'Facture',
    openInvoice: 'Ouvrir facture',
    previewFirst: 'Aperçu de la 1re facture',
    previewFrame: 'Aperçu de la facture',
    previewSavedAt: 'Aperçu enregistré dans ',
    profileTitle: 'Fiche séance #',
    created: 'Séance créée',
    tariffApplied: 'Tarif appliqué\u202f: Séance individuelle',
    updated: 'Séance modifiée',
    invoiceGenerated: 'Facture générée\u202f: ',
    saveSession: 'Mettre à jour la séance',
    saved: 'Séance mise à jour.',
    noInvoiceTitle: 'Aucune facture disponible',
    resetBilling: 'Réinitialiser la facturation',
    resetDone: 'Facturation réinitialisée\u202f: la séance est de nouveau à facturer.',
    regenerate: 'Re-générer la facture',
    deleteSession: 'Supprimer la séance',
    duration: 'Durée (min)',
    history: 'Historique des actions',
    immutable: 'la séance devient immuable',
    patientSummary: 'Synthèse patient',
    billingTabName: 'Facturation',
    invoicesOf: 'Factures de Léa',
    billAll: 'Facturer toutes les séances en attente',
    toBillNumber: 'À FACTURER',
    invoicedUnpaid: 'Facturée · impayée',
    unsavedTitle: 'Abandonner les modifications\u202f?',
    keepEditing: "Continuer l'édition",
    discard: 'Abandonner',
  },
  en: {
    billingTab: 'Billing',
    templatesTab: 'Email templates',
    prefix: 'Invoice prefix',
    numbering: 'Invoice numbering',
    format: 'Format',
    yearMonth: 'Year-month + sequence (F-202609-0001)',
    custom: 'Custom',
    template: 'Template',
    padding: 'Sequence width',
    next: 'Next number',
    save: 'Save',
    numberingSaved: 'Numbering saved.',
    lowerTitle: 'Lower the next number?',
    keep: 'Keep the current number',
    displayName: 'Displayed name',
    civility: 'Title',
    structure: 'Practice name',
    invoiceKind: 'Invoice',
    libreoffice: 'Use LibreOffice to generate PDFs',
    outputDir: 'Invoice output folder',
    settingsSaved: 'Billing settings saved.',
    previewInvoice: 'Preview invoice',
    previewDone: 'Preview generated.',
    practitioner: 'Practitioner data',
    appearance: 'Invoice appearance',
    paymentMethods: 'Payment methods',
    single: 'Singular',
    plural: 'Plural',
    subjectSingle: 'Subject (1 invoice)',
    subjectMultiple: 'Subject (multiple invoices)',
    bodySingle: 'Email body (1 invoice)',
    firstName: 'First name',
    year: 'Year',
    templatesSaved: 'Templates saved.',
    body: 'Thank you for your trust',
    passwordElsewhere: 'The stored SMTP password was sealed for another database',
    tracking: 'Sessions to invoice',
    bill: 'Bill',
    promptTitle: 'Confirm invoice generation',
    toBill: 'Sessions to bill (2)',
    generate: 'Generate invoice',
    recapTitle: 'Billing complete',
    generated: '2 invoices generated.',
    close: 'Close',
    invoice: 'Invoice',
    openInvoice: 'Open invoice',
    previewFirst: 'Preview first invoice',
    previewFrame: 'Invoice preview',
    previewSavedAt: 'Preview saved in ',
    profileTitle: 'Session profile #',
    created: 'Session created',
    tariffApplied: 'Tariff applied: Séance individuelle',
    updated: 'Session updated',
    invoiceGenerated: 'Invoice generated: ',
    saveSession: 'Update session',
    saved: 'Session updated.',
    noInvoiceTitle: 'No invoice available',
    resetBilling: 'Reset billing',
    resetDone: 'Billing reset: the session can be invoiced again.',
    regenerate: 'Regenerate invoice',
    deleteSession: 'Delete session',
    duration: 'Duration (min)',
    history: 'Action history',
    immutable: 'the session becomes immutable',
    patientSummary: 'Patient summary',
    billingTabName: 'Billing',
    invoicesOf: "Léa's invoices",
    billAll: 'Bill all pending sessions',
    toBillNumber: 'TO BILL',
    invoicedUnpaid: 'Invoiced · unpaid',
    unsavedTitle: 'Discard changes?',
    keepEditing: 'Keep editing',
    discard: 'Discard',
  },
};

const now = new Date();
const YEAR = String(now.getFullYear());
const MONTH = String(now.getMonth() + 1).padStart(2, '0');

// A new practice's billing tab, once its numbering block has arrived; gives
// the block.
async function openBillingTab(page, T, B) {
  await createMasterPassword(page, T);
  await openSettingsTab(page, T, B.billingTab);
  const numbering = page.getByRole('region', { name: B.numbering });
  await expectVisible(numbering.getByLabel(B.next), 'the numbering block');
  return numbering;
}

async function expectPreview(page, expected) {
  const preview = page.getByTestId('invoice-number-preview');
  try {
    await page.waitForFunction(
      ([el, text]) => el?.textContent === text,
      [await preview.elementHandle(), expected],
      { timeout: 5000 },
    );
  } catch {
    fail(`the next-number preview shows ${await preview.textContent()} instead of ${expected}`);
  }
}

// Screenshots at the two widths the screens are checked at.
async function shotsAtBothWidths(page, shots, name) {
  await shots(`${name}-1280`);
  await page.setViewportSize({ width: 800, height: 800 });
  await shots(`${name}-800`);
  await page.setViewportSize({ width: 1280, height: 800 });
}

const pad2 = (n) => String(n).padStart(2, '0');
// A past local time as the core stores a session start (2026-03-01T14h30).
function pastSessionTime(daysAgo, hours) {
  const d = new Date();
  d.setDate(d.getDate() - daysAgo);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(hours)}h00`;
}

// A new practice with the usual tariff, invoicing through LibreOffice or the
// page's renderer, and nothing opened after generation; the tariff.
async function billingPractice(page, T, server, { libreOffice }) {
  await createMasterPassword(page, T);
  const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
  const settings = await server.call('get_invoice_settings');
  await server.call('update_invoice_settings', {
    settings: { ...settings, use_libreoffice: libreOffice, open_invoice_after_generate: false },
  });
  return tariff;
}

// Patients with one past session each, paid with the tariff when they have
// one; the session ids in order.
async function pastSessions(server, tariff, patients) {
  const ids = [];
  for (const [i, [first, last, withTariff]] of patients.entries()) {
    const patient = await server.call('create_patient', {
      input: { first_name: first, last_name: last, mutuelle_sessions: 0 },
    });
    const session = await server.call('create_session', {
      input: {
        patient_id: patient.id,
        date_start: pastSessionTime(i + 2, 10 + i),
        duration_min: 45,
        modality: 'in_person',
        motive: 'new_patient',
        status: 'completed',
        payment_status: withTariff ? 'paid' : 'unpaid',
        tariff_id: withTariff ? tariff.id : null,
        payment_method: null,
      },
    });
    ids.push(typeof session === 'object' ? session.id : session);
  }
  return ids;
}

// The tracking screen, the chosen sessions billed from its bulk bar, and the
// recap once the invoices are made.
async function billFromTrackingScreen(page, T, B, shots, sessionIds) {
  await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: B.tracking, exact: true }).click();
  await expectVisible(page.getByRole('heading', { name: B.tracking, level: 1 }), 'the billing tracking screen');
  for (const id of sessionIds) await page.getByTestId(`session-row-${id}`).getByRole('checkbox').check();
  await page.getByRole('button', { name: B.bill, exact: true }).click();
  const prompt = page.getByRole('dialog', { name: B.promptTitle });
  await expectVisible(prompt, 'the billing prompt');
  await expectVisible(prompt.getByText(B.toBill), 'the billable sessions');
  await shots?.('billing-prompt');
  await prompt.getByRole('button', { name: B.generate, exact: true }).click();
  const recap = page.getByRole('dialog', { name: B.recapTitle });
  try {
    await recap.waitFor({ state: 'visible', timeout: GENERATION_MS });
  } catch {
    fail('the billing recap never showed');
  }
  await expectVisible(recap.getByRole('status').filter({ hasText: B.generated }), 'the generated count');
  return recap;
}

// The text of a PDF as pdftotext reads it, blanks of every kind as spaces;
// with TOLVARIN_E2E_SHOTS its first page is also saved as a picture.
function pdfText(file, shotName) {
  const shots = process.env.TOLVARIN_E2E_SHOTS;
  if (shots) execFileSync('pdftoppm', ['-png', '-r', '70', '-singlefile', file, path.join(shots, shotName)]);
  return execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' }).replace(/[\u00a0\u202f]/g, ' ');
}

// At desktop width the session profile's fields sit three to a row, whichever screen's
// styles the page loaded first.
async function expectThreeFieldColumns(page) {
  const columns = await page
    .locator('.session-profile__fields')
    .evaluate((grid) => getComputedStyle(grid).gridTemplateColumns.split(' ').length);
  if (columns !== 3) fail(`the session fields are in ${columns} columns at 1280 px, not 3`);
}

export const billingJourneys = {
  async 'billing: invoice paid sessions from the tracking screen through LibreOffice'(page, T, shots, language, server) {
    const B = TEXTS[language];
    const tariff = await billingPractice(page, T, server, { libreOffice: true });
    const sessionIds = await pastSessions(server, tariff, [
      ['Léa', 'Martin', true],
      ['Hugo', 'Bernard', true],
      ['Inès', 'Petit', false],
    ]);

    await page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: B.tracking, exact: true }).click();
    await expectVisible(page.getByRole('heading', { name: B.tracking, level: 1 }), 'the billing tracking screen');
    // The screen opens on the paid sessions: the unpaid one is not listed.
    await expectVisible(page.getByTestId(`session-row-${sessionIds[0]}`), 'a paid session to invoice');
    if (await page.getByTestId(`session-row-${sessionIds[2]}`).count()) fail('an unpaid session was listed');
    for (const id of sessionIds.slice(0, 2)) await page.getByTestId(`session-row-${id}`).getByRole('checkbox').check();
    await page.getByRole('button', { name: B.bill, exact: true }).click();
    const prompt = page.getByRole('dialog', { name: B.promptTitle });
    await expectVisible(prompt, 'the billing prompt');
    await expectVisible(prompt.getByText(B.toBill), 'the billable sessions');
    await shotsAtBothWidths(page, shots, 'billing-prompt');
    await prompt.getByRole('button', { name: B.generate, exact: true }).click();

    const recap = page.getByRole('dialog', { name: B.recapTitle });
    try {
      await recap.waitFor({ state: 'visible', timeout: GENERATION_MS });
    } catch {
      fail('the billing recap never showed');
    }
    await expectVisible(recap.getByRole('status').filter({ hasText: B.generated }), 'the generated count');
    await expectVisible(recap.getByText(`${YEAR}-0001`, { exact: true }), 'the first invoice number');
    await expectVisible(recap.getByText(`${YEAR}-0002`, { exact: true }), 'the second invoice number');
    await shotsAtBothWidths(page, shots, 'billing-recap');
    const invoiced = await server.call('list_sessions', { query: { billing_status: 'invoiced', sort_by: 'date', sort_order: 'asc' } });
    const numbers = Object.fromEntries(invoiced.items.map((row) => [row.session_id, row.invoice_number]));
    // Numbers follow the list's order (newest first).
    if (numbers[sessionIds[0]] !== `${YEAR}-0001` || numbers[sessionIds[1]] !== `${YEAR}-0002` || invoiced.items.length !== 2) {
      fail(`unexpected invoiced sessions: ${JSON.stringify(numbers)}`);
    }
    await recap.getByRole('button', { name: B.close, exact: true }).last().click();
    // The invoiced sessions leave the to-do list.
    await page.getByTestId(`session-row-${sessionIds[0]}`).waitFor({ state: 'detached' });
    await page.getByTestId(`session-row-${sessionIds[1]}`).waitFor({ state: 'detached' });
    await shots('billing-tracking-after');

    // The session profile shows the session with its invoice.
    await page.evaluate((path) => {
      window.history.pushState({}, '', path);
      window.dispatchEvent(new PopStateEvent('popstate'));
    }, `/sessions/${sessionIds[0]}`);
    const invoice = page.getByRole('region', { name: B.invoice });
    await expectVisible(invoice.getByText(`${YEAR}-0001`), 'the invoice number on the session profile');
    await expectVisible(invoice.getByRole('button', { name: B.openInvoice }), 'the open-invoice action');
    await expectVisible(page.getByRole('heading', { name: `${B.profileTitle}${sessionIds[0]}`, level: 1 }), 'the session profile title');
    await expectVisible(page.getByRole('region', { name: B.patientSummary }).getByText(/Léa MARTIN/i), 'the patient of the session');
    await expectThreeFieldColumns(page);
    await shotsAtBothWidths(page, shots, 'session-profile');
  },

  async 'billing: invoices drawn by the interface are saved by the core and previewed inline'(page, T, shots, language, server) {
    const B = TEXTS[language];
    const tariff = await billingPractice(page, T, server, { libreOffice: false });
    const sessionIds = await pastSessions(server, tariff, [
      ['Léa', 'Bernard', true],
      ['Hugo', 'Petit', true],
    ]);

    const recap = await billFromTrackingScreen(page, T, B, null, sessionIds);
    await expectVisible(recap.getByText(`${YEAR}-0001`, { exact: true }), 'the first invoice number');
    await expectVisible(recap.getByText(`${YEAR}-0002`, { exact: true }), 'the second invoice number');
    await recap.getByRole('button', { name: B.previewFirst }).click();
    await expectVisible(recap.locator(`iframe[title="${B.previewFrame}"]`), 'the inline preview of the first invoice');
    await shots('billing-recap-inline-preview');

    // The core wrote each drawn PDF and issued its number to its session.
    const invoiced = await server.call('list_sessions', {
      query: { billing_status: 'invoiced', sort_by: 'date', sort_order: 'asc' },
    });
    const rows = Object.fromEntries(invoiced.items.map((row) => [row.session_id, row]));
    if (invoiced.items.length !== 2 || rows[sessionIds[0]]?.invoice_number !== `${YEAR}-0001`) {
      fail(`unexpected invoiced sessions: ${JSON.stringify(invoiced.items.map((r) => [r.session_id, r.invoice_number]))}`);
    }
    const stored = await server.call('prepare_invoice_data', { sessionIds: [sessionIds[0]], mode: 'final' });
    const file = path.join(stored[0].output_dir, `${stored[0].base_filename}.pdf`);
    const text = pdfText(file, `${language}-interface-invoice-page`);
    for (const expected of [`N° ${YEAR}-0001`, 'Léa BERNARD', 'Claire Martin', '60,00 €', 'TOTAL TTC']) {
      if (!text.includes(expected)) fail(`the drawn invoice lacks ${expected}:\n${text}`);
    }
  },

  async 'session profile: edit a session in place, follow its history, bill, reset and regenerate its invoice'(page, T, shots, language, server) {
    const B = TEXTS[language];
    const tariff = await billingPractice(page, T, server, { libreOffice: false });
    const [sessionId] = await pastSessions(server, tariff, [['Léa', 'Bernard', true]]);
    // Seeded through the core: the page reads the tariffs again.
    await reopen(page, T);
    await page.evaluate((to) => {
      window.history.pushState({}, '', to);
      window.dispatchEvent(new PopStateEvent('popstate'));
    }, `/sessions/${sessionId}`);
    await expectVisible(page.getByRole('heading', { name: `${B.profileTitle}${sessionId}`, level: 1 }), 'the session profile');
    const history = page.getByRole('region', { name: B.history });
    await expectVisible(history.getByText(B.created, { exact: true }), 'the creation in the history');
    await expectVisible(history.getByText(B.tariffApplied, { exact: true }), 'the tariff in the history');
    await expectThreeFieldColumns(page);

    // The fields are edited in place and saved.
    await page.getByLabel(B.duration, { exact: true }).fill('60');
    await page.getByRole('button', { name: B.saveSession, exact: true }).click();
    await expectVisible(page.getByText(B.saved).first(), 'the saved toast');
    await expectVisible(history.getByText(B.updated, { exact: true }), 'the update in the history');
    if ((await server.call('get_session', { id: sessionId })).duration_min !== 60) fail('the duration was not saved');
    await shots('session-profile-edited');

    // Open invoice on a session without one asks to bill it.
    await page.getByRole('button', { name: B.openInvoice, exact: true }).click();
    const prompt = page.getByRole('dialog', { name: B.noInvoiceTitle });
    await expectVisible(prompt, 'the missing-invoice prompt');
    await shots('session-profile-prompt');
    await prompt.getByRole('button', { name: B.generate, exact: true }).click();
    await expectVisible(history.getByText(`${B.invoiceGenerated}${YEAR}-0001`, { exact: true }), 'the invoice in the history');
    await expectVisible(page.getByRole('note').filter({ hasText: B.immutable }), 'the immutability notice');
    if (!(await page.getByLabel(B.duration, { exact: true }).isDisabled())) fail('an invoiced session stays editable');
    if (!(await page.getByRole('button', { name: B.deleteSession }).isDisabled())) fail('an invoiced session can be deleted');
    await shots('session-profile-invoiced');

    // Reset: the session is editable and billable again; Regenerate asks
    // the confirmation of one session.
    await page.getByRole('button', { name: B.resetBilling, exact: true }).click();
    await expectVisible(page.getByText(B.resetDone).first(), 'the reset toast');
    await page.getByRole('button', { name: B.deleteSession }).and(page.locator(':enabled')).waitFor();
    await page.getByRole('button', { name: B.regenerate, exact: true }).click();
    const regenerate = page.getByRole('dialog', { name: B.promptTitle });
    await expectVisible(regenerate, 'the regenerate prompt');
    await regenerate.getByRole('button', { name: B.generate, exact: true }).click();
    await expectVisible(page.getByRole('region', { name: B.invoice }).getByText(new RegExp(`${YEAR}-000[12]`)), 'a number issued again');
    await history.scrollIntoViewIfNeeded();
    await shots('session-profile-history');
  },

  async 'patient billing tab: the patient\'s sessions as invoices, every pending one billed at once'(page, T, shots, language, server) {
    const B = TEXTS[language];
    const tariff = await billingPractice(page, T, server, { libreOffice: false });
    const patient = await server.call('create_patient', {
      input: { first_name: 'Léa', last_name: 'Bernard', mutuelle_sessions: 0 },
    });
    const ids = [];
    for (const daysAgo of [9, 2]) {
      const session = await server.call('create_session', {
        input: {
          patient_id: patient.id,
          date_start: pastSessionTime(daysAgo, 10),
          duration_min: 45,
          modality: 'in_person',
          motive: daysAgo === 9 ? 'new_patient' : 'follow_up',
          status: 'completed',
          payment_status: 'paid',
          tariff_id: tariff.id,
          payment_method: null,
        },
      });
      ids.push(typeof session === 'object' ? session.id : session);
    }
    await page.evaluate((to) => {
      window.history.pushState({}, '', to);
      window.dispatchEvent(new PopStateEvent('popstate'));
    }, `/patients/${patient.id}`);
    await page.getByRole('tab', { name: B.billingTabName, exact: true }).click();
    const tab = page.getByRole('region', { name: B.invoicesOf });
    await expectVisible(tab, 'the billing tab');
    for (const id of ids) {
      await expectVisible(page.getByTestId(`invoice-card-${id}`).getByText(B.toBillNumber), `session ${id} still to bill`);
    }
    await shots('patient-billing-tab');

    await tab.getByRole('button', { name: B.billAll, exact: true }).click();
    const prompt = page.getByRole('dialog', { name: B.promptTitle });
    await expectVisible(prompt.getByText(B.toBill), 'both pending sessions in the prompt');
    await prompt.getByRole('button', { name: B.generate, exact: true }).click();
    const recap = page.getByRole('dialog', { name: B.recapTitle });
    try {
      await recap.waitFor({ state: 'visible', timeout: GENERATION_MS });
    } catch {
      fail('the billing recap never showed');
    }
    await expectVisible(recap.getByRole('status').filter({ hasText: B.generated }), 'the generated count');
    await recap.getByRole('button', { name: B.close, exact: true }).last().click();
    // Newest first: the list's order is the order the numbers were given in.
    for (const [i, id] of ids.toReversed().entries()) {
      const card = page.getByTestId(`invoice-card-${id}`);
      await expectVisible(card.getByText(`${YEAR}-000${i + 1}`, { exact: true }), `the number of session ${id}`);
      await expectVisible(card.getByText(B.invoicedUnpaid), `the state of session ${id}`);
    }
    if (await tab.getByRole('button', { name: B.billAll, exact: true }).isEnabled()) fail('nothing is left to bill');
    await shots('patient-billing-tab-invoiced');
  },

  async 'billing: edit the invoice settings and the numbering with its live preview'(page, T, shots, language, server) {
    const B = TEXTS[language];
    const numbering = await openBillingTab(page, T, B);
    await expectPreview(page, `${YEAR}-0001`);
    await expectVisible(page.getByRole('region', { name: B.paymentMethods }), 'the payment methods after the settings');
    await shotsAtBothWidths(page, shots, 'billing-defaults');

    // The preview follows the prefix and every numbering field as typed.
    await page.getByLabel(B.prefix, { exact: true }).fill('CAB');
    await expectPreview(page, `CAB-${YEAR}-0001`);
    await numbering.getByLabel(B.format, { exact: true }).selectOption({ label: B.yearMonth });
    await numbering.getByLabel(B.padding, { exact: true }).fill('3');
    await numbering.getByLabel(B.next, { exact: true }).fill('12');
    await expectPreview(page, `CAB-${YEAR}${MONTH}-012`);
    await numbering.getByLabel(B.format, { exact: true }).selectOption({ label: B.custom });
    await numbering.getByLabel(B.template, { exact: true }).pressSequentially('{prefix}/#{year} {seq}');
    if ((await numbering.getByLabel(B.template, { exact: true }).inputValue()) !== '{prefix}/{year}{seq}') {
      fail('the template kept characters it may not hold');
    }
    await expectPreview(page, `CAB/${YEAR}012`);
    await numbering.getByLabel(B.template, { exact: true }).fill('{prefix}-{year}-{seq}');
    await expectPreview(page, `CAB-${YEAR}-012`);
    await shots('billing-numbering-custom');
    await numbering.getByRole('button', { name: B.save, exact: true }).click();
    await expectVisible(page.getByText(B.numberingSaved).first(), 'the numbering saved toast');
    const series = await server.call('get_invoice_numbering');
    if (series.format !== 'CUSTOM' || series.custom_template !== '{prefix}-{year}-{seq}' || series.padding !== 3 ||
        series.current_next_number !== 12 || series.current_period !== String(new Date().getUTCFullYear())) {
      fail(`unexpected stored numbering: ${JSON.stringify(series)}`);
    }

    // Lowering the next number asks first; keeping it saves nothing.
    await numbering.getByLabel(B.next, { exact: true }).fill('4');
    await numbering.getByRole('button', { name: B.save, exact: true }).click();
    const confirm = page.getByRole('dialog', { name: B.lowerTitle });
    await expectVisible(confirm, 'the lower-number confirmation');
    await shots('billing-lower-confirm');
    await confirm.getByRole('button', { name: B.keep, exact: true }).click();
    await confirm.waitFor({ state: 'detached' });
    if ((await server.call('get_invoice_numbering')).current_next_number !== 12) fail('a kept number was saved');

    // The invoice settings, saved whole.
    await page.getByLabel(B.civility, { exact: true }).selectOption('dr');
    await page.getByLabel(B.displayName, { exact: true }).fill('Claire Dubois');
    await page.getByLabel(B.structure, { exact: true }).fill('Cabinet des Lilas');
    await page.getByRole('radio', { name: B.invoiceKind, exact: true }).click();
    await page.getByLabel(B.libreoffice).check();
    await page.getByLabel(B.outputDir, { exact: true }).fill('/srv/factures');
    await page.getByRole('heading', { name: B.appearance }).scrollIntoViewIfNeeded();
    await shotsAtBothWidths(page, shots, 'billing-appearance');
    await page.getByRole('region', { name: B.practitioner }).scrollIntoViewIfNeeded();
    await shotsAtBothWidths(page, shots, 'billing-edited');
    await page.getByRole('button', { name: B.save, exact: true }).last().click();
    await expectVisible(page.getByText(B.settingsSaved).first(), 'the settings saved toast');
    const stored = await server.call('get_invoice_settings');
    const expected = {
      invoice_prefix: 'CAB',
      civility: 'dr',
      display_name: 'Claire Dubois',
      structure_name: 'Cabinet des Lilas',
      document_type: 'invoice',
      use_libreoffice: true,
      output_dir: '/srv/factures',
      open_invoice_after_generate: true,
    };
    for (const [key, value] of Object.entries(expected)) {
      if (stored[key] !== value) fail(`stored ${key} is ${JSON.stringify(stored[key])}, not ${JSON.stringify(value)}`);
    }
    // The signed-in account's profile fills the practitioner lines.
    const practitioner = page.getByRole('region', { name: B.practitioner });
    for (const fact of ['123456789', '10101010101', '12 rue des Lilas 69003 Lyon FR']) {
      await expectVisible(practitioner.getByText(fact, { exact: false }), `the practitioner's ${fact}`);
    }
  },

  async 'billing: a prefix not saved is asked about before the tab is left, and the numbering stores it'(page, T, shots, language, server) {
    const B = TEXTS[language];
    const numbering = await openBillingTab(page, T, B);
    await page.getByLabel(B.prefix, { exact: true }).fill('CAB');
    await expectPreview(page, `CAB-${YEAR}-0001`);

    // Another tab, then another screen: each asks first; keeping the edit
    // stays where it is.
    const ask = page.getByRole('dialog', { name: B.unsavedTitle });
    for (const leave of [
      () => page.getByRole('tab', { name: T.tariffsTab, exact: true }).click(),
      () => page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: T.dashboard }).click(),
    ]) {
      await leave();
      await expectVisible(ask, 'the question about the changes not saved');
      await shots('billing-unsaved-ask');
      await ask.getByRole('button', { name: B.keepEditing, exact: true }).click();
      await ask.waitFor({ state: 'detached' });
      await expectVisible(page.getByRole('tab', { name: B.billingTab, exact: true, selected: true }), 'the billing tab kept');
      if ((await page.getByLabel(B.prefix, { exact: true }).inputValue()) !== 'CAB') fail('the prefix was not kept');
    }

    // The numbering's own save stores the prefix its example shows.
    await numbering.getByRole('button', { name: B.save, exact: true }).click();
    await expectVisible(page.getByText(B.numberingSaved).first(), 'the numbering saved toast');
    const stored = await server.call('get_invoice_settings');
    if (stored.invoice_prefix !== 'CAB') fail(`the stored prefix is ${JSON.stringify(stored.invoice_prefix)}`);
    await page.getByRole('tab', { name: T.tariffsTab, exact: true }).click();
    await expectVisible(page.getByRole('tab', { name: T.tariffsTab, exact: true, selected: true }), 'the tariffs tab without a question');
    if ((await ask.count()) > 0) fail('a saved tab asked before it was left');

    // A change discarded is gone.
    await page.getByRole('tab', { name: B.billingTab, exact: true }).click();
    await page.getByLabel(B.prefix, { exact: true }).fill('XYZ');
    await page.getByRole('tab', { name: T.tariffsTab, exact: true }).click();
    await ask.getByRole('button', { name: B.discard, exact: true }).click();
    await expectVisible(page.getByRole('tab', { name: T.tariffsTab, exact: true, selected: true }), 'the tariffs tab after discarding');
    if ((await server.call('get_invoice_settings')).invoice_prefix !== 'CAB') fail('a discarded prefix was saved');

    // Scrolled down a long screen, then another screen from the sidebar: it
    // opens at its top.
    await page.getByRole('tab', { name: B.billingTab, exact: true }).click();
    await page.getByRole('region', { name: B.paymentMethods }).scrollIntoViewIfNeeded();
    if ((await page.locator('main.content').evaluate((el) => el.scrollTop)) === 0) fail('the billing tab did not scroll');
    const dashboard = page.getByRole('navigation', { name: T.mainMenu }).getByRole('link', { name: T.dashboard });
    await dashboard.click();
    await expectVisible(page.locator('[aria-current="page"]').filter({ hasText: T.dashboard }), 'the dashboard');
    const offset = await page.locator('main.content').evaluate((el) => el.scrollTop);
    if (offset !== 0) fail(`the dashboard opened ${offset} px down`);
  },

  async 'billing: a next number not saved is asked about before the tab is left'(page, T, shots, language, server) {
    const B = TEXTS[language];
    const numbering = await openBillingTab(page, T, B);
    const next = numbering.getByLabel(B.next, { exact: true });
    await next.fill('57');
    await expectPreview(page, `${YEAR}-0057`);

    // Another tab asks first; keeping the edit stays on it.
    const ask = page.getByRole('dialog', { name: B.unsavedTitle });
    await page.getByRole('tab', { name: T.tariffsTab, exact: true }).click();
    await expectVisible(ask, 'the question about the next number not saved');
    await shots('billing-unsaved-next-number');
    await ask.getByRole('button', { name: B.keepEditing, exact: true }).click();
    await ask.waitFor({ state: 'detached' });
    if ((await next.inputValue()) !== '57') fail('the next number was not kept');

    // Discarded, it is gone: the tab opens again on the stored number.
    await page.getByRole('tab', { name: T.tariffsTab, exact: true }).click();
    await ask.getByRole('button', { name: B.discard, exact: true }).click();
    await expectVisible(page.getByRole('tab', { name: T.tariffsTab, exact: true, selected: true }), 'the tariffs tab after discarding');
    await page.getByRole('tab', { name: B.billingTab, exact: true }).click();
    await expectPreview(page, `${YEAR}-0001`);
    if ((await server.call('get_invoice_numbering')).current_next_number !== 1) fail('a discarded next number was saved');
  },

  async 'billing: preview the invoice from the settings, in the page in a browser tab, through LibreOffice and in the desktop window'(page, T, shots, language, server) {
    const B = TEXTS[language];
    await createMasterPassword(page, T);
    await server.call('create_tariff', { input: PRACTICE_TARIFF });
    await openSettingsTab(page, T, B.billingTab);
    await page.getByLabel(B.structure, { exact: true }).fill('Cabinet des Lilas');
    await page.getByLabel(B.libreoffice).uncheck();
    const previewButton = page.getByRole('button', { name: B.previewInvoice, exact: true });
    const expectSample = (file, shotName) => {
      const text = pdfText(file, shotName);
      for (const expected of [`${YEAR}-0001`, 'Fictif', 'Cabinet des Lilas']) {
        if (!text.includes(expected)) fail(`the preview ${shotName} does not show ${expected}`);
      }
    };
    const previewDone = async (what) => {
      try {
        await page.getByText(B.previewDone).first().waitFor({ state: 'visible', timeout: GENERATION_MS });
      } catch {
        fail(`${what} never reported done`);
      }
    };
    // The core opened `count` files (its opening runs beside its answer).
    const opened = async (count) => {
      for (let i = 0; i < 50 && server.openedFiles().length < count; i += 1) await page.waitForTimeout(100);
      const files = server.openedFiles();
      if (files.length !== count) fail(`the desktop was asked to open ${JSON.stringify(files)}`);
      return decodeURIComponent(files[count - 1].replace(/^file:\/\//, ''));
    };

    // In a browser tab the sample drawn by the page is shown in the page,
    // whatever the computer's viewers: nothing is handed to the desktop.
    await previewButton.click();
    await previewDone('the preview in the page');
    const shown = page.getByRole('dialog', { name: B.previewFrame });
    const frame = shown.locator(`iframe[title="${B.previewFrame}"]`);
    await expectVisible(frame, 'the sample invoice in the page');
    const source = await frame.getAttribute('src');
    if (!source?.startsWith('data:application/pdf;base64,')) fail(`the preview frame shows ${source?.slice(0, 40)}`);
    const inline = path.join(server.home, 'inline-preview.pdf');
    writeFileSync(inline, Buffer.from(source.slice(source.indexOf(',') + 1), 'base64'));
    expectSample(inline, 'settings-preview-inline');
    await shots('billing-preview-inline');
    if (server.openedFiles().length !== 0) fail(`a browser tab had the desktop open ${server.openedFiles()}`);
    if ((await server.call('get_invoice_settings')).structure_name !== 'Cabinet des Lilas') fail('the form was not saved first');
    await shown.getByRole('button', { name: B.close, exact: true }).last().click();
    await shown.waitFor({ state: 'detached' });
    await page.getByText(B.previewDone).first().waitFor({ state: 'detached', timeout: GENERATION_MS });

    // Through LibreOffice the core opens its sample and the page names the file.
    await page.getByLabel(B.libreoffice).check();
    await previewButton.click();
    await previewDone('the LibreOffice preview');
    expectSample(await opened(1), 'settings-preview-libreoffice');
    await expectVisible(page.getByRole('status').filter({ hasText: B.previewSavedAt }), 'where the LibreOffice sample was written');
    await shots('billing-preview-libreoffice');

    // The desktop window has the system's viewer open the page's sample.
    await asDesktopWindow(page);
    await unlockWith(page, T, PASSWORD);
    await expectUnlocked(page, T);
    await openSettingsTab(page, T, B.billingTab);
    await page.getByLabel(B.libreoffice).uncheck();
    await previewButton.click();
    await previewDone('the preview in the desktop window');
    expectSample(await opened(2), 'settings-preview-desktop');
    if ((await page.getByRole('dialog', { name: B.previewFrame }).count()) > 0) fail('the desktop window showed the sample in the page');
    if ((await server.call('get_invoice_numbering')).current_next_number !== 1) fail('a preview reserved a number');
  },

  async 'email templates: edit a template with its placeholder chips and preview it'(page, T, shots, language, server) {
    const B = TEXTS[language];
    await createMasterPassword(page, T);
    await openSettingsTab(page, T, B.templatesTab);
    const subject = page.getByLabel(B.subjectSingle, { exact: true });
    await expectVisible(subject, 'the single subject');
    const preview = page.getByTestId('template-preview-subject');
    await expectVisible(preview.filter({ hasText: 'Facture Tolvarin — Martin' }), 'the default subject previewed');
    await shotsAtBothWidths(page, shots, 'templates-defaults');

    // A chip replaces the subject's selection with its placeholder.
    await subject.click();
    await subject.press('End');
    await subject.press('Shift+Home');
    await subject.pressSequentially('Votre facture, ');
    await page.getByRole('button', { name: B.firstName, exact: true }).click();
    if ((await subject.inputValue()) !== 'Votre facture, {{first_name}}') {
      fail(`the subject reads ${await subject.inputValue()}`);
    }
    await expectVisible(preview.filter({ hasText: 'Votre facture, Camille' }), 'the subject previewed with the sample');

    // In the body, at the cursor; and with the keyboard shortcut.
    const body = page.getByRole('textbox', { name: B.bodySingle });
    await body.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Enter');
    await page.keyboard.type(`${B.body} `);
    await page.getByRole('button', { name: B.year, exact: true }).click();
    await page.keyboard.type(' ');
    await page.keyboard.press('Control+Alt+KeyN');
    const bodyPreview = page.getByTestId('template-preview-body');
    await expectVisible(bodyPreview.filter({ hasText: `${B.body} 2026 Martin` }), 'the body previewed with the samples');
    await shotsAtBothWidths(page, shots, 'templates-edited');
    await bodyPreview.scrollIntoViewIfNeeded();
    await shots('templates-preview-1280');

    await page.getByRole('radio', { name: B.plural, exact: true }).click();
    await page.getByLabel(B.subjectMultiple, { exact: true }).fill('{{invoice_count}} factures — {{nom}}');
    await expectVisible(preview.filter({ hasText: '3 factures — Martin' }), 'the plural subject previewed');
    await page.getByRole('button', { name: B.save, exact: true }).click();
    await expectVisible(page.getByText(B.templatesSaved).first(), 'the templates saved toast');

    const stored = await server.call('get_invoice_settings');
    if (stored.email_subject_template_single !== 'Votre facture, {{first_name}}') {
      fail(`stored single subject: ${stored.email_subject_template_single}`);
    }
    if (stored.email_subject_template_multiple !== '{{invoice_count}} factures — {{nom}}') {
      fail(`stored plural subject: ${stored.email_subject_template_multiple}`);
    }
    if (!stored.email_body_template_single.includes(`<p>${B.body} {{year}} {{last_name}}</p>`)) {
      fail(`stored single body: ${stored.email_body_template_single}`);
    }
    if (!stored.email_body_template_multiple.startsWith('Bonjour {{first_name}}')) {
      fail('the plural body changed without being edited');
    }
  },

  // The settings file stays in the application's folder when the database
  // beside it is replaced: its password, sealed for the old database's key,
  // does not open with the new one, and the screen says so.
  async 'email templates: a password sealed for another database is reported'(page, T, shots, language, server) {
    const B = TEXTS[language];
    await createMasterPassword(page, T);
    const settings = await server.call('get_invoice_settings');
    await server.call('update_invoice_settings', {
      settings: { ...settings, smtp_host: 'smtp.example.org', smtp_password: 'mot-de-passe-smtp' },
    });
    if ((await server.call('get_smtp_password_state')) !== 'sealed') fail('the password was not sealed');
    await server.call('lock_database');
    await server.call('reset_database');
    await page.reload();
    await createMasterPassword(page, T);
    await openSettingsTab(page, T, B.templatesTab);
    await expectVisible(page.getByRole('alert').filter({ hasText: B.passwordElsewhere }), 'the unreadable-password notice');
    await shots('templates-password-elsewhere');
    const kept = await server.call('get_invoice_settings');
    if (kept.smtp_host !== 'smtp.example.org' || kept.smtp_password !== '') {
      fail(`unexpected settings beside the new database: ${kept.smtp_host} / password of ${kept.smtp_password.length} characters`);
    }
    // Entered again, the password is sealed for this database.
    await server.call('update_invoice_settings', { settings: { ...kept, smtp_password: 'nouveau-mot-de-passe' } });
    if ((await server.call('get_smtp_password_state')) !== 'sealed') fail('the new password was not sealed');
  },
};
