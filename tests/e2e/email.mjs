// End-to-end journeys of e-mail sending, in both interface languages,
// against a real SMTP server (Debian's aiosmtpd, started by the journey on a
// free port): the SMTP settings and their connection test, and a free
// e-mail written to a patient from the patient's record.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { createMasterPassword, expectVisible, fail, openSettingsTab, PASSWORD, unlockWith } from './journeys.mjs';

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
    appPassword: 'Mot de passe d’application',
    write: 'Écrire',
    writeTitle: 'Écrire un email à Léa',
    subject: 'Objet',
    message: 'Message',
    send: 'Envoyer',
    sent: 'Email envoyé',
    smtpOk: 'SMTP configuré · envoi via',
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
    appPassword: 'App password',
    write: 'Write',
    writeTitle: 'Write an email to Léa',
    subject: 'Subject',
    message: 'Message',
    send: 'Send',
    sent: 'Email sent',
    smtpOk: 'SMTP configured · sending via',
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

export const emailJourneys = {
  async 'email: configure the SMTP server and test the connection'(page, T, shots, language, server) {
    const E = TEXTS[language];
    const peer = await startSmtpPeer();
    try {
      await createMasterPassword(page, T);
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
      await shots?.('smtp-test-failed');

      await panel.getByLabel(E.password, { exact: true }).fill(peer.password);
      // The failure's toast may lie over the button: the keyboard reaches it.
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
    } finally {
      peer.stop();
    }
  },

  async 'email: write to a patient from the record'(page, T, shots, language, server) {
    const E = TEXTS[language];
    const peer = await startSmtpPeer();
    try {
      await createMasterPassword(page, T);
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
    } finally {
      peer.stop();
    }
  },
};
