// End-to-end journeys of the patient portal, in both interface languages:
// a patient's space opened and their sessions pushed as appointments, and
// invoices deposited one at a time and several at once. What the portal
// received is read back from the portal stand-in beside each server.
import { createHash } from 'node:crypto';
import { createMasterPassword, expectVisible, fail, PRACTICE_TARIFF, reopen } from './journeys.mjs';

const TEXTS = {
  fr: {
    portal: 'Espace patient',
    noSpace: "Pas d'espace patient",
    spaceCreated: 'Espace patient créé',
    synced: 'Espace patient synchronisé',
    billingTab: 'Facturation',
    deposit: "Déposer sur l'espace patient",
    confirm: 'Déposer',
    oneNewSpace: '1 facture · 1 espace créé',
    spaceFor: 'Un espace patient sera créé pour Léa MARTIN',
    twoNoSpace: '2 factures · aucun espace créé',
    sentOne: "Facture envoyée à l'espace patient",
    sentTwo: "2 factures déposées sur l'espace patient",
    undeposited: 'Déposer les non-déposées',
    partial: '1 déposée(s), 0 sans facture ignorée(s), 1 échec(s)',
  },
  en: {
    portal: 'Patient portal',
    noSpace: 'No patient portal',
    spaceCreated: 'Patient portal created',
    synced: 'Patient portal synced',
    billingTab: 'Billing',
    deposit: 'Deposit to patient portal',
    confirm: 'Deposit',
    oneNewSpace: '1 invoice · 1 space created',
    spaceFor: 'A patient space will be created for Léa MARTIN',
    twoNoSpace: '2 invoices · no space created',
    sentOne: 'Invoice sent to patient portal',
    sentTwo: '2 invoices deposited to the patient portal',
    undeposited: 'Deposit un-deposited',
    partial: '1 deposited, 0 without an invoice skipped, 1 failed',
  },
};

const PDF = Buffer.from('%PDF-1.4\n% a deposited invoice of the journeys\n%%EOF\n');
const PDF_SHA256 = createHash('sha256').update(PDF).digest('hex');

async function go(page, to) {
  await page.evaluate((where) => {
    window.history.pushState({}, '', where);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, to);
}

// A patient with an e-mail address and completed, paid sessions at these
// stored starts; the patient and the session ids.
export async function patientWithSessions(server, tariff, first, last, starts) {
  const patient = await server.call('create_patient', {
    input: { first_name: first, last_name: last, email: `${last.toLowerCase()}@example.org`, mutuelle_sessions: 0 },
  });
  const ids = [];
  for (const date_start of starts) {
    const session = await server.call('create_session', {
      input: {
        patient_id: patient.id,
        date_start,
        duration_min: 45,
        modality: 'in_person',
        motive: ids.length === 0 ? 'new_patient' : 'follow_up',
        status: 'completed',
        payment_status: 'paid',
        tariff_id: tariff.id,
        payment_method: null,
      },
    });
    ids.push(typeof session === 'object' ? session.id : session);
  }
  return { patient, ids };
}

// Issues each session's invoice as the interface does: the core numbers it
// and keeps the PDF the page drew (here a small stand-in PDF).
export async function issueInvoices(server, ids) {
  const numbers = [];
  for (const id of ids) {
    const [item] = await server.call('prepare_invoice_data', { sessionIds: [id], mode: 'final' });
    await server.call('save_invoice_pdf', {
      sessionId: id,
      pdfBytes: PDF.toString('base64'),
      invoiceNumber: item.invoice_number,
      outputDir: item.output_dir,
      baseFilename: item.base_filename,
      mode: 'final',
    });
    numbers.push(item.invoice_number);
  }
  return numbers;
}

async function portalState(server) {
  return server.account.control('portal_state');
}

async function confirmDeposit(page, P, counts, shots, name) {
  const dialog = page.getByRole('dialog', { name: P.deposit });
  await expectVisible(dialog.getByText(counts), `the deposit counts ${counts}`);
  await shots(name);
  await dialog.getByRole('button', { name: P.confirm, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}

export const portalJourneys = {
  async 'portal: activate a patient and sync their appointments across the clock changes'(page, T, shots, language, server) {
    const P = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
    const { patient, ids } = await patientWithSessions(server, tariff, 'Léa', 'Martin', [
      '2026-03-29T02h30',
      '2026-10-25T02h30',
      '2026-11-02T09h15',
    ]);
    await reopen(page, T);
    await go(page, `/patients/${patient.id}`);
    await expectVisible(page.getByText(P.noSpace, { exact: true }), 'the badge of a patient without a space');
    await shots('portal-no-space');

    await page.getByRole('button', { name: P.portal, exact: true }).click();
    await expectVisible(page.getByText(P.synced).first(), 'the sync toast');
    await expectVisible(page.getByText(P.spaceCreated, { exact: true }), 'the badge of a patient with a space');
    await shots('portal-synced');

    const state = await portalState(server);
    if (state.patients.length !== 1 || state.patients[0].email !== 'martin@example.org') {
      fail(`unexpected portal patients: ${JSON.stringify(state.patients.map((p) => Object.keys(p)))}`);
    }
    const [space] = Object.keys(state.appointments);
    const sent = state.appointments[space] ?? [];
    // Stored wall-clock times, marked "Z", never moved by the clock changes.
    const expected = ['2026-03-29T02:30:00Z', '2026-10-25T02:30:00Z', '2026-11-02T09:15:00Z'];
    if (JSON.stringify(sent.map((a) => a.scheduledAt)) !== JSON.stringify(expected) || sent.length !== ids.length) {
      fail(`unexpected appointments: ${JSON.stringify(sent)}`);
    }
    if (sent.some((a) => a.status !== 'past' || a.mode !== 'cabinet' || a.durationMinutes !== 45)) {
      fail(`unexpected appointment fields: ${JSON.stringify(sent)}`);
    }
  },

  async 'portal: deposit one invoice from the session profile and several from the sessions list'(page, T, shots, language, server) {
    const P = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
    const lea = await patientWithSessions(server, tariff, 'Léa', 'Martin', ['2026-11-02T09h00', '2026-11-09T09h00', '2026-11-16T09h00']);
    const [first, ...others] = await issueInvoices(server, lea.ids);
    await reopen(page, T);

    // One invoice, from its session's profile: the patient has no space yet.
    await go(page, `/sessions/${lea.ids[0]}`);
    await page.getByRole('button', { name: P.deposit, exact: true }).click();
    const dialog = page.getByRole('dialog', { name: P.deposit });
    await expectVisible(dialog.getByText(P.spaceFor), 'the note on the space to create');
    await confirmDeposit(page, P, P.oneNewSpace, shots, 'portal-deposit-one');
    await expectVisible(page.getByText(P.sentOne).first(), 'the deposit toast');
    let state = await portalState(server);
    if (state.invoices.length !== 1 || state.invoices[0].parts.ref !== first || state.invoices[0].pdf_sha256 !== PDF_SHA256) {
      fail(`unexpected first deposit: ${JSON.stringify(state.invoices)}`);
    }

    // The two others, ticked in the sessions list and deposited at once.
    await go(page, '/sessions');
    for (const id of lea.ids.slice(1)) await page.getByTestId(`session-row-${id}`).getByRole('checkbox').check();
    await page.getByRole('button', { name: P.deposit, exact: true }).click();
    await confirmDeposit(page, P, P.twoNoSpace, shots, 'portal-deposit-bulk');
    await expectVisible(page.getByText(P.sentTwo).first(), 'the bulk deposit toast');
    state = await portalState(server);
    const refs = state.invoices.slice(1).map((i) => i.parts.ref).sort();
    if (state.invoices.length !== 3 || JSON.stringify(refs) !== JSON.stringify([...others].sort())) {
      fail(`unexpected bulk deposit: ${JSON.stringify(state.invoices.map((i) => i.parts.ref))}`);
    }
    const left = await server.call('list_undeposited_portal_sessions', { patientId: lea.patient.id });
    if (left.length !== 0) fail(`sessions left undeposited: ${JSON.stringify(left)}`);
  },

  async 'portal: the billing tab deposits the undeposited invoices and reports one that failed'(page, T, shots, language, server) {
    const P = TEXTS[language];
    await createMasterPassword(page, T);
    const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
    const hugo = await patientWithSessions(server, tariff, 'Hugo', 'Bernard', ['2026-11-03T10h00', '2026-11-10T10h00']);
    await issueInvoices(server, hugo.ids);
    await reopen(page, T);
    await go(page, `/patients/${hugo.patient.id}`);
    await page.getByRole('tab', { name: P.billingTab }).click();
    const button = page.getByRole('button', { name: P.undeposited, exact: true });
    await button.and(page.locator(':enabled')).waitFor();
    await shots('portal-billing-tab');
    // The portal refuses the first upload of the run; the second goes on.
    await server.account.script([{ status: 500, body: 'unavailable', path: '/patient-portal/admin/invoices' }]);
    await button.click();
    const dialog = page.getByRole('dialog', { name: P.deposit });
    await expectVisible(dialog.getByText(/2/), 'the deposit counts');
    await dialog.getByRole('button', { name: P.confirm, exact: true }).click();
    await expectVisible(page.getByText(P.partial).first(), 'the partial deposit toast');
    await shots('portal-billing-partial');
    const left = await server.call('list_undeposited_portal_sessions', { patientId: hugo.patient.id });
    if (left.length !== 1) fail(`expected one invoice left to deposit: ${JSON.stringify(left)}`);
  },
};
