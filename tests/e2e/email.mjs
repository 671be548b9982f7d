// End-to-end journeys of e-mail sending, in both interface languages,
// against a real SMTP server (Debian's aiosmtpd, started by the journey on a
// free port): the SMTP settings and their connection test, a free e-mail
// written to a patient from the patient's record, and invoices e-mailed
// through the send queue from the sessions list, a session's profile and a
// patient's billing tab.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { createMasterPassword, escapeDialog, expectFocusOn, expectVisible, fail, openSettingsTab, PASSWORD, PRACTICE_TARIFF, tabTo, unlockWith } from './journeys.mjs';
import { issueInvoices, patientWithSessions } from './portal.mjs';

const PEER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'standins', 'smtp', 'smtp_peer.py');

const PARSE = path.join(path.dirname(PEER), 'parse_message.py');

const TEXTS = {
  fr: {
    smtpTab: "Serveur d'envoi",
    provider: 'Fournisseur',
    host: 'Serveur SMTP',
    port: 'Port',
    security: 'Sécurité',
    from: 'Email expéditeur',
    username: 'Nom d’utilisateur',
    password: 'Mot de passe / mot de passe d’application',
    test: 'Tester la connexion SMTP',
    saved: 'Paramètres email enregistrés.',
    testOk: 'Connexion SMTP validée.',
    testFailed: 'Échec du test SMTP.',
    loginDenied: "Le serveur d'envoi a refusé l'identifiant ou le mot de passe.",
    appPassword: 'Mot de passe d’application',
    write: 'Écrire',
    writeTitle: 'Écrire un email à Léa',
    subject: 'Objet',
    message: 'Message',
    send: 'Envoyer',
    sent: 'Email envoyé',
    smtpOk: 'SMTP configuré · envoi via',
    sendEmail: 'Envoyer par email',
    assistant: 'Assistant d’envoi email',
    previewButton: 'Prévisualiser',
    preview: 'Prévisualisation de l’email',
    queued: 'Envoi email planifié en arrière-plan.',
    queue: (completed) => `File : 0 en cours · ${completed} terminés · 0 en échec`,
    completedToast: (n) => `Envoi terminé (${n}/${n}).`,
    expand: 'Agrandir',
    details: 'Détails des envois email',
    sessionsOfDelivery: 'Séances : ',
    done: 'Terminés',
    sentPill: 'Envoyé',
    sentTo: (who) => `Email envoyé à ${who}`,
    billingTab: 'Facturation',
    cardSend: 'Envoyer',
    cardResend: 'Renvoyer',
    bill: 'Facturer',
    generate: 'Générer la facture',
    recap: 'Facturation terminée',
    selectRow: 'Sélectionner la séance',
  },
  en: {
    smtpTab: 'Mail server',
    provider: 'Provider',
    host: 'SMTP server',
    port: 'Port',
    security: 'Security',
    from: 'Sender email',
    username: 'Username',
    password: 'Password / app password',
    test: 'Test SMTP connection',
    saved: 'Email settings saved.',
    testOk: 'SMTP connection successful.',
    testFailed: 'SMTP test failed.',
    loginDenied: 'The mail server refused the user name or password.',
    appPassword: 'App password',
    write: 'Write',
    writeTitle: 'Write an email to Léa',
    subject: 'Subject',
    message: 'Message',
    send: 'Send',
    sent: 'Email sent',
    smtpOk: 'SMTP configured · sending via',
    sendEmail: 'Send via email',
    assistant: 'Email send assistant',
    previewButton: 'Preview',
    preview: 'Email preview',
    queued: 'Email sending queued in background.',
    queue: (completed) => `Queue: 0 running · ${completed} completed · 0 failed`,
    completedToast: (n) => `Delivery completed (${n}/${n}).`,
    expand: 'Expand',
    details: 'Email delivery details',
    sessionsOfDelivery: 'Sessions: ',
    done: 'Completed',
    sentPill: 'Sent',
    sentTo: (who) => `Email sent to ${who}`,
    billingTab: 'Billing',
    cardSend: 'Send',
    cardResend: 'Resend',
    bill: 'Bill',
    generate: 'Generate invoice',
    recap: 'Billing complete',
    selectRow: 'Select session',
  },
};

// A plain SMTP server taking one user's PLAIN or LOGIN authentication.
async function startSmtpPeer() {
  const root = mkdtempSync(path.join(tmpdir(), 'tolvarin-smtp-'));
  for (const dir of ['spool', 'control']) mkdirSync(path.join(root, dir));
  const user = 'cabinet@example.test';
  const password = 'mot-de-passe-smtp';
  const portFile = path.join(root, 'port');
  const child = spawn(
    '/usr/bin/python3',
    [PEER, '--mode', 'none', '--spool', path.join(root, 'spool'), '--control', path.join(root, 'control'),
      '--user', user, '--password', password, '--port-file', portFile],
    { stdio: 'ignore' },
  );
  for (let i = 0; i < 300 && !existsSync(portFile); i += 1) await new Promise((r) => setTimeout(r, 25));
  if (!existsSync(portFile)) fail('the SMTP server did not start (python3-aiosmtpd: scripts/setup --tests)');
  return {
    port: Number(readFileSync(portFile, 'utf8')),
    user,
    password,
    // The messages received so far, as Python's email package reads them.
    received() {
      const spool = path.join(root, 'spool');
      const out = [];
      for (let n = 1; existsSync(path.join(spool, `${String(n).padStart(4, '0')}.json`)); n += 1) {
        const file = path.join(spool, `${String(n).padStart(4, '0')}.eml`);
        out.push(JSON.parse(execFileSync('/usr/bin/python3', [PARSE, file], { encoding: 'utf8' })));
      }
      return out;
    },
    stop() {
      child.kill('SIGTERM');
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// The practice sends through the journey's SMTP server.
async function useSmtpPeer(server, peer) {
  const settings = await server.call('get_invoice_settings');
  await server.call('update_invoice_settings', {
    settings: {
      ...settings,
      smtp_host: '127.0.0.1',
      smtp_port: peer.port,
      smtp_security: 'none',
      smtp_username: peer.user,
      smtp_password: peer.password,
      smtp_from_email: peer.user,
    },
  });
}

// A journey with its own SMTP server, from the first run on; with
// `configured`, the practice already sends through it. The server is
// stopped whatever the journey's end.
async function withSmtpPeer(page, T, server, configured, journey) {
  const peer = await startSmtpPeer();
  try {
    await createMasterPassword(page, T);
    if (configured) await useSmtpPeer(server, peer);
    await journey(peer);
  } finally {
    peer.stop();
  }
}

// Waits until the element's text (blanks of every kind as spaces) holds the text.
async function expectText(locator, text, what, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  let seen = '';
  while (Date.now() < deadline) {
    seen = ((await locator.textContent().catch(() => '')) ?? '').replace(/[\u00a0\u202f]/g, ' ');
    if (seen.includes(text)) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  fail(`${what}: "${text}" not in "${seen}"`);
}

// The job pauses 4 to 15 s between two e-mails: a queue of several takes a while.
const QUEUE_MS = 90_000;

// The SMTP server's messages once it holds `count` of them.
async function receivedMessages(peer, count) {
  for (let i = 0; i < 50; i += 1) {
    const received = peer.received();
    if (received.length >= count) return received;
    await new Promise((r) => setTimeout(r, 100));
  }
  return peer.received();
}

const pdfParts = (message) => message.parts.filter((p) => p.type === 'application/pdf');

export const emailJourneys = {
  async 'email: configure the SMTP server and test the connection'(page, T, shots, language, server) {
    const E = TEXTS[language];
    await withSmtpPeer(page, T, server, false, async (peer) => {
      await openSettingsTab(page, T, E.smtpTab);
      const panel = page.locator('#settings-panel-smtp');
      await expectVisible(panel.getByLabel(E.host, { exact: true }), 'the SMTP form');
      // A preset fills the server; the app-password help comes with it.
      await panel.getByLabel(E.provider, { exact: true }).selectOption('yahoo');
      if ((await panel.getByLabel(E.port, { exact: true }).inputValue()) !== '465') fail('Yahoo did not set port 465');
      await expectVisible(panel.getByText(E.appPassword, { exact: true }), 'the app-password help');
      await shots?.('smtp-preset');

      await panel.getByLabel(E.provider, { exact: true }).selectOption('custom');
      await panel.getByLabel(E.host, { exact: true }).fill('127.0.0.1');
      await panel.getByLabel(E.port, { exact: true }).fill(String(peer.port));
      await panel.getByLabel(E.security, { exact: true }).selectOption('none');
      await panel.getByLabel(E.from, { exact: true }).fill(peer.user);
      await panel.getByLabel(E.username, { exact: true }).fill(peer.user);
      await panel.getByLabel(E.password, { exact: true }).fill('pas-le-bon');
      await panel.getByRole('button', { name: E.test }).click();
      await expectVisible(page.getByText(E.testFailed), 'the failed test');
      await expectVisible(page.getByText(E.loginDenied, { exact: false }), "the server's refusal in the interface's language");
      await shots?.('smtp-test-failed');

      await panel.getByLabel(E.password, { exact: true }).fill(peer.password);
      // Tried again from the keyboard.
      await panel.getByRole('button', { name: E.test }).focus();
      await page.keyboard.press('Enter');
      await expectVisible(page.getByText(E.testOk, { exact: true }), 'the successful test');
      await shots?.('smtp-test-ok');

      const stored = await server.call('get_invoice_settings');
      if (stored.smtp_host !== '127.0.0.1' || stored.smtp_port !== peer.port || stored.smtp_security !== 'none') {
        fail(`the SMTP settings were not saved: ${stored.smtp_host}:${stored.smtp_port} ${stored.smtp_security}`);
      }
      const test = await server.call('test_smtp_connection');
      if (test.status !== 'ok') fail('the core did not confirm the connection');
    });
  },

  async 'email: write to a patient from the record'(page, T, shots, language, server) {
    const E = TEXTS[language];
    await withSmtpPeer(page, T, server, true, async (peer) => {
      const patient = await server.call('create_patient', {
        input: { first_name: 'Léa', last_name: 'Martin', email: 'lea.martin@example.test', mutuelle_sessions: 0 },
    });
    const origin = new URL(server.address).origin;
    await page.goto(`${origin}/patients/${patient.id}`);
    await unlockWith(page, T, PASSWORD);
    await page.getByRole('button', { name: E.write, exact: true }).click();
    const dialog = page.getByRole('dialog', { name: E.writeTitle });
    await expectVisible(dialog, 'the e-mail dialog');
    await expectVisible(dialog.getByText(E.smtpOk), 'the configured SMTP server');
    const send = dialog.getByRole('button', { name: E.send, exact: true });
    if (await send.isEnabled()) fail('"Send" is enabled before anything is written');
    const subject = 'Rendez-vous de jeudi — déplacé';
    await dialog.getByLabel(E.subject, { exact: true }).fill(subject);
    await dialog.getByLabel(E.message, { exact: true }).fill('Bonjour Léa,\nnotre séance passe à 18 h.\nBien à vous');
    await shots?.('patient-email-written');
    await send.click();
    await expectVisible(page.getByText(E.sent, { exact: true }), 'the sent toast');
    await dialog.waitFor({ state: 'detached' });
    const received = peer.received();
    if (received.length !== 1) fail(`the server received ${received.length} messages`);
    const [message] = received;
    if (message.headers.Subject !== subject) fail(`subject received: ${message.headers.Subject}`);
    if (message.headers.To !== 'lea.martin@example.test') fail(`recipient: ${message.headers.To}`);
    const text = message.parts.find((p) => p.type === 'text/plain')?.text ?? '';
    if (!text.includes('notre séance passe à 18 h.')) fail(`body received: ${text}`);
    });
  },

  async 'email: send invoices of several sessions and watch the queue'(page, T, shots, language, server) {
    const E = TEXTS[language];
    await withSmtpPeer(page, T, server, true, async (peer) => {
      const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
      const alice = await patientWithSessions(server, tariff, 'Alice', 'Martin', ['2026-03-03T09h00', '2026-03-10T09h00']);
      const bruno = await patientWithSessions(server, tariff, 'Bruno', 'Petit', ['2026-03-05T14h00']);
      const ids = [...alice.ids, ...bruno.ids];
      await issueInvoices(server, ids);

      const origin = new URL(server.address).origin;
      await page.goto(`${origin}/sessions`);
      await unlockWith(page, T, PASSWORD);
      for (const id of ids) await page.getByTestId(`session-row-${id}`).getByRole('checkbox').check();
      await page.getByRole('button', { name: E.sendEmail, exact: true }).click();

      // One e-mail per patient: Alice's two invoices go together.
      const assistant = page.getByRole('dialog', { name: E.assistant });
      await expectVisible(assistant, 'the e-mail assistant');
      const aliceRow = assistant.getByTestId(`email-plan-row-${alice.patient.id}`);
      const brunoRow = assistant.getByTestId(`email-plan-row-${bruno.patient.id}`);
      await expectText(aliceRow, 'Alice MARTIN', 'Alice in the plan');
      const cells = async (row) => (await row.getByRole('cell').allTextContents()).slice(1, 3).join('/');
      if ((await cells(aliceRow)) !== '2/1' || (await cells(brunoRow)) !== '1/1') {
        fail(`plan rows: Alice ${await cells(aliceRow)}, Bruno ${await cells(brunoRow)}`);
      }
      await shots('email-assistant');

      await aliceRow.getByRole('button', { name: E.previewButton }).click();
      const preview = page.getByRole('dialog', { name: E.preview });
      await expectText(preview, 'martin@example.org', 'the recipient in the preview');
      await shots('email-preview');
      await escapeDialog(page, preview, 'the e-mail preview');

      await assistant.getByRole('button', { name: E.sendEmail, exact: true }).click();
      await expectVisible(page.getByText(E.queued, { exact: true }), 'the queued toast');
      const queue = page.getByTestId('email-queue');
      await expectVisible(queue, 'the send queue');
      await shots('email-queue-running');
      await expectText(queue, E.queue(1), 'the finished queue', QUEUE_MS);
      await expectVisible(page.getByText(E.completedToast(2), { exact: true }), 'the completed toast');
      for (const id of ids) await expectText(page.getByTestId(`session-row-${id}`), E.sentPill, `session ${id} marked sent`);
      await shots('email-queue-done');

      await queue.getByRole('button', { name: E.expand }).click();
      const details = page.getByRole('dialog', { name: E.details });
      const done = details.getByRole('region', { name: E.done, exact: true });
      await expectText(done, 'martin@example.org', 'Alice’s delivery in the details');
      await expectText(done, 'petit@example.org', 'Bruno’s delivery in the details');
      await expectText(done, E.sessionsOfDelivery, 'the sessions of a delivery in the interface’s words');
      await shots('email-queue-details');

      // One message per delivery, each to its patient, with its invoices.
      const received = await receivedMessages(peer, 2);
      if (received.length !== 2) fail(`the server received ${received.length} messages`);
      const byRecipient = Object.fromEntries(received.map((m) => [m.headers.To, m]));
      const toAlice = byRecipient['martin@example.org'];
      const toBruno = byRecipient['petit@example.org'];
      if (!toAlice || !toBruno) fail(`recipients: ${Object.keys(byRecipient).join(', ')}`);
      if (pdfParts(toAlice).length !== 2 || pdfParts(toBruno).length !== 1) {
        fail(`attachments: Alice ${pdfParts(toAlice).length}, Bruno ${pdfParts(toBruno).length}`);
      }
    });
  },

  async 'keyboard: bill two sessions and send their invoices, the focus back on each opener'(page, T, shots, language, server) {
    const E = TEXTS[language];
    await withSmtpPeer(page, T, server, true, async (peer) => {
      const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
      const { ids } = await patientWithSessions(server, tariff, 'Alice', 'Martin', ['2026-03-03T09h00', '2026-03-10T09h00']);
      const origin = new URL(server.address).origin;
      await page.goto(`${origin}/sessions`);
      await unlockWith(page, T, PASSWORD);
      await expectVisible(page.getByTestId(`session-row-${ids[0]}`), 'the sessions');
      const tick = async () => {
        for (const id of ids) {
          await tabTo(page, page.getByTestId(`session-row-${id}`).getByRole('checkbox'));
          await page.keyboard.press('Space');
        }
      };

      // Billing: the prompt, then the recap, each closed from the keyboard.
      await tick();
      const bill = page.getByRole('button', { name: E.bill, exact: true });
      await tabTo(page, bill);
      await page.keyboard.press('Enter');
      const prompt = page.getByRole('dialog').filter({ has: page.getByRole('button', { name: E.generate, exact: true }) });
      await expectVisible(prompt, 'the billing prompt');
      await tabTo(page, prompt.getByRole('button', { name: E.generate, exact: true }));
      await page.keyboard.press('Enter');
      const recap = page.getByRole('dialog', { name: E.recap });
      await expectVisible(recap, 'the billing recap');
      await shots('keyboard-recap');
      await escapeDialog(page, recap, 'the billing recap');
      await expectFocusOn(page, bill, 'the bill button after the recap');
      const listed = (await server.call('list_sessions', { query: { page_size: 100 } })).items;
      if (listed.filter((item) => ids.includes(item.session_id) && item.invoice_number).length !== 2) fail('the two sessions were not invoiced');

      // Sending: the assistant, its preview, then the assistant's send.
      await tick();
      const send = page.getByRole('button', { name: E.sendEmail, exact: true });
      await tabTo(page, send);
      await page.keyboard.press('Enter');
      const assistant = page.getByRole('dialog', { name: E.assistant });
      await expectVisible(assistant, 'the e-mail assistant');
      const previewButton = assistant.getByRole('button', { name: E.previewButton });
      await tabTo(page, previewButton);
      await page.keyboard.press('Enter');
      const preview = page.getByRole('dialog', { name: E.preview });
      await expectVisible(preview, 'the e-mail preview');
      await escapeDialog(page, preview, 'the e-mail preview');
      await expectFocusOn(page, previewButton, 'the preview button after the preview');
      await tabTo(page, assistant.getByRole('button', { name: E.sendEmail, exact: true }));
      await page.keyboard.press('Enter');
      await assistant.waitFor({ state: 'detached' });
      await expectVisible(page.getByText(E.queued, { exact: true }), 'the queued toast');
      await expectFocusOn(page, send, 'the send button after the assistant');
      if ((await receivedMessages(peer, 1)).length !== 1) fail('the invoices were not sent');
    });
  },

  async 'email: send an invoice from the session profile and the billing tab'(page, T, shots, language, server) {
    const E = TEXTS[language];
    await withSmtpPeer(page, T, server, true, async (peer) => {
      const tariff = await server.call('create_tariff', { input: PRACTICE_TARIFF });
      const lea = await patientWithSessions(server, tariff, 'Léa', 'Martin', ['2026-03-03T09h00', '2026-03-10T09h00']);
      await issueInvoices(server, lea.ids);
      const [first, second] = lea.ids;

      const origin = new URL(server.address).origin;
      await page.goto(`${origin}/sessions/${first}`);
      await unlockWith(page, T, PASSWORD);
      await page.getByRole('button', { name: E.sendEmail, exact: true }).click();
      await expectVisible(page.getByText(E.queued, { exact: true }), 'the queued toast');
      const queue = page.getByTestId('email-queue');
      await expectText(queue, E.queue(1), 'the finished queue', QUEUE_MS);
      // The delivery joins the session's history.
      const delivered = page.getByText(E.sentTo('martin@example.org'), { exact: true });
      await expectVisible(delivered, 'the delivery in the history');
      await delivered.scrollIntoViewIfNeeded();
      await shots('email-profile-sent');

      await page.goto(`${origin}/patients/${lea.patient.id}`);
      await unlockWith(page, T, PASSWORD);
      await page.getByRole('tab', { name: E.billingTab }).click();
      const sentCard = page.getByTestId(`invoice-card-${first}`);
      await expectVisible(sentCard.getByRole('button', { name: E.cardResend, exact: true }), 'resend on the e-mailed invoice');
      await page.getByTestId(`invoice-card-${second}`).getByRole('button', { name: E.cardSend, exact: true }).click();
      const assistant = page.getByRole('dialog', { name: E.assistant });
      await expectVisible(assistant, 'the e-mail assistant');
      await assistant.getByRole('button', { name: E.sendEmail, exact: true }).click();
      await expectText(page.getByTestId('email-queue'), E.queue(2), 'the second job finished', QUEUE_MS);
      await expectVisible(
        page.getByTestId(`invoice-card-${second}`).getByRole('button', { name: E.cardResend, exact: true }),
        'resend once sent',
      );
      await page.getByTestId(`invoice-card-${second}`).scrollIntoViewIfNeeded();
      await shots('email-billing-tab-sent');

      const received = await receivedMessages(peer, 2);
      if (received.length !== 2) fail(`the server received ${received.length} messages`);
      if (received.some((m) => m.headers.To !== 'martin@example.org' || pdfParts(m).length !== 1)) {
        fail(`messages: ${JSON.stringify(received.map((m) => [m.headers.To, pdfParts(m).length]))}`);
      }
    });
  },
};
