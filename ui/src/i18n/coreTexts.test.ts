import { afterEach, describe, expect, it } from 'vitest';
import { BACKUP_TEXTS, coreText, IMPORT_TEXTS, smtpFailureText } from './coreTexts';
import { changeLanguage } from './i18n';

afterEach(async () => {
  await changeLanguage('fr');
});

describe('core texts in the interface language', () => {
  it.each([
    ['fr', IMPORT_TEXTS, 'Patient not found', 'Patient introuvable'],
    ['en', IMPORT_TEXTS, 'Patient not found', 'Patient not found'],
    ['fr', IMPORT_TEXTS, 'Invalid date/time: 31/02/2026 10:00', 'Date ou heure invalide\u202f: 31/02/2026 10:00'],
    [
      'fr',
      IMPORT_TEXTS,
      "Invalid date/time: Invalid time '24h00', expected HHhmm",
      'Date ou heure invalide\u202f: heure invalide «\u202f24h00\u202f»\u202f: format attendu HHhmm',
    ],
    ['fr', IMPORT_TEXTS, "Invalid date '2026-13-01', expected DD/MM/YYYY", 'Date invalide «\u202f2026-13-01\u202f»\u202f: format attendu JJ/MM/AAAA'],
    ['en', IMPORT_TEXTS, "Invalid amount '12x': expected XX,XX", 'Invalid amount “12x”: expected XX,XX'],
    [
      'fr',
      IMPORT_TEXTS,
      'Implausible row: patient has 612 sessions which exceeds the plausible maximum of 500 — CSV may be malformed',
      'Ligne invraisemblable\u202f: le patient a 612 séances, au-delà du maximum plausible de 500 — le CSV est peut-être mal formé',
    ],
    ['fr', IMPORT_TEXTS, 'Session insert error: disk full', "Échec de l'enregistrement\u202f: disk full"],
    ['fr', IMPORT_TEXTS, 'Something new from the core', 'Something new from the core'],
    ['en', BACKUP_TEXTS, 'mot de passe incorrect', 'Incorrect password.'],
    ['en', BACKUP_TEXTS, 'fichier .tlbackup tronqué (manifest)', 'This backup file is incomplete.'],
  ] as const)('(%s) %j', async (language, table, text, shown) => {
    await changeLanguage(language);
    expect(coreText(text, table)).toBe(shown);
  });

  it.each([
    [
      'fr',
      'Internal error: [send_email_smtp] Login denied (server: 535 5.7.8 Authentication credentials invalid)',
      "Le serveur d'envoi a refusé l'identifiant ou le mot de passe. (réponse du serveur\u202f: 535 5.7.8 Authentication credentials invalid)",
    ],
    ['en', '[smtp_test_connection] Failed to connect to 127.0.0.1 port 9: Couldn\'t connect to server', 'Could not connect to the mail server: check its address, port and security.'],
    [
      'fr',
      '[send_email_smtp] Failure when receiving data from the peer (server: 554 5.7.1 Message rejected as spam)',
      'Le serveur a refusé\u202f: 554 5.7.1 Message rejected as spam',
    ],
    ['en', '[send_email_smtp] Weird transfer failure', 'The server refused: Weird transfer failure'],
    ['fr', 'Validation error: [session_ids] session 4 is already being sent by another job', null],
  ] as const)('(%s) a mail failure %j', async (language, text, shown) => {
    await changeLanguage(language);
    expect(smtpFailureText(text)).toBe(shown);
  });
});
