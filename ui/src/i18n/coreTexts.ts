import { t as translateNow } from './i18n';

// Texts the core sends in one fixed language (its import reasons and mail
// errors in English, its backup errors in French): the known ones are shown
// in the interface's language, each through a key of the dictionaries, with
// the parts they quote (a value, a date) passed on as they came.

type Translate = (key: string, values?: Record<string, string | number>) => string;

interface CoreText {
  pattern: RegExp;
  key: string;
  // The named groups of `pattern` are the key's values.
}

const whole = (text: string) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

// Backup and restore (their texts are French in the core).
export const BACKUP_TEXTS: readonly CoreText[] = [
  { pattern: whole('mot de passe incorrect'), key: 'backup.error.wrong_password' },
  { pattern: whole('format .tlbackup invalide'), key: 'backup.error.invalid_format' },
  { pattern: /^fichier \.tlbackup tronqué/, key: 'backup.error.truncated' },
  { pattern: /^(fichier \.tlbackup|format de sauvegarde) plus récent/, key: 'backup.error.newer' },
  { pattern: whole('sauvegarde introuvable'), key: 'backup.error.not_found' },
  { pattern: /^intégrité sha256 invalide/, key: 'backup.error.integrity' },
];

// The reasons of the imports (English in the core): rows refused, payments
// left unmatched, files refused as a whole.
export const IMPORT_TEXTS: readonly CoreText[] = [
  { pattern: whole('Missing patient ID'), key: 'imports.reason.missing_patient_id' },
  { pattern: /^Invalid date '(?<value>.*)', expected DD\/MM\/YYYY$/, key: 'imports.reason.invalid_date_expected' },
  { pattern: /^Invalid time '(?<value>.*)', expected HHhmm$/, key: 'imports.reason.invalid_time_expected' },
  { pattern: whole('Date is empty'), key: 'imports.reason.date_empty' },
  { pattern: /^Invalid date\/time: (?<value>.*)$/, key: 'imports.reason.invalid_date_time' },
  { pattern: whole('Invalid date format'), key: 'imports.reason.invalid_date_format' },
  {
    pattern: /^Implausible row: birth date (?<date>.+) is in the future — likely a data entry error$/,
    key: 'imports.reason.birth_date_future',
  },
  {
    pattern: /^Implausible row: patient has (?<count>\d+) sessions which exceeds the plausible maximum of (?<max>\d+) — CSV may be malformed$/,
    key: 'imports.reason.too_many_sessions',
  },
  {
    pattern: /^Implausible row: patient name contains control characters — CSV may be malformed \((?<name>.*)\)$/s,
    key: 'imports.reason.control_characters',
  },
  { pattern: /^(Patient insert|Patient update|Patient|Session insert|Session) error: (?<cause>.*)$/s, key: 'imports.reason.write_error' },
  { pattern: /^Invalid upcoming_status_action: (?<value>.*)$/, key: 'imports.reason.invalid_upcoming_action' },
  { pattern: whole('Multiple sessions can match this transaction'), key: 'imports.reason.several_sessions' },
  { pattern: whole('No session found for this patient on this date'), key: 'imports.reason.no_session_that_day' },
  { pattern: whole('Patient not found'), key: 'imports.reason.patient_not_found' },
  { pattern: whole('Missing patient name'), key: 'imports.reason.missing_patient_name' },
  { pattern: /^Invalid amount '(?<value>.*)': expected XX,XX$/, key: 'imports.reason.invalid_amount' },
  { pattern: whole('Selected session is not a valid candidate'), key: 'imports.reason.not_a_candidate' },
  { pattern: whole('Ambiguous row unresolved (please select a session)'), key: 'imports.reason.ambiguous_unresolved' },
  { pattern: whole('No matching session'), key: 'imports.reason.no_matching_session' },
  { pattern: whole('Invalid row'), key: 'imports.reason.invalid_row' },
  { pattern: whole('Session not found for update'), key: 'imports.reason.session_gone' },
  { pattern: /^Required CSV column not found\. Expected one of: (?<columns>.*)$/, key: 'imports.reason.missing_column' },
  { pattern: /^CSV parse error at row (?<row>\d+): (?<cause>.*)$/s, key: 'imports.reason.parse_error' },
];

// The mail server's failures as the core reports them: the operation in
// brackets, the transfer's own text, and the server's last reply after
// "(server: ".
const SMTP_FAILURE = /\[(?:send_email_smtp|smtp_test_connection)\]\s*(?<cause>.*?)(?: \(server: (?<reply>.*)\))?$/s;
export const SMTP_TEXTS: readonly CoreText[] = [
  { pattern: /^Login denied/, key: 'email.smtp.login_denied' },
  { pattern: /Could(?:n't| not) resolve host/, key: 'email.smtp.unknown_host' },
  { pattern: /Couldn't connect to server|Failed to connect/, key: 'email.smtp.unreachable' },
  { pattern: /Timeout was reached|timed out/, key: 'email.smtp.timeout' },
  { pattern: /SSL|TLS|certificate/, key: 'email.smtp.tls' },
  { pattern: /does not accept PLAIN or LOGIN authentication/, key: 'email.smtp.no_password_login' },
  { pattern: whole('the SMTP client could not be created'), key: 'email.smtp.client' },
];

// A mail server's failure in the interface's language: a known one named,
// with the server's reply when it gave one; any other as what the server
// refused. Null for a text that is no mail server failure.
export function smtpFailureText(text: string, t: Translate = translateNow): string | null {
  const found = SMTP_FAILURE.exec(text);
  if (!found) return null;
  const { cause = '', reply } = found.groups ?? {};
  const known = knownCoreText(cause, SMTP_TEXTS, t);
  if (known === null) return t('email.smtp.refused', { reason: reply ?? cause });
  return reply ? `${known} ${t('email.smtp.server_reply', { reply })}` : known;
}

// The text of a known core text in the interface's language, else null.
export function knownCoreText(text: string, table: readonly CoreText[], t: Translate = translateNow): string | null {
  const trimmed = text.trim();
  for (const { pattern, key } of table) {
    const match = pattern.exec(trimmed);
    if (!match) continue;
    // A quoted part may be a known text itself ("Invalid date/time: " then
    // why the date or the time is unreadable).
    const values: Record<string, string> = {};
    for (const [name, part] of Object.entries(match.groups ?? {})) {
      values[name] = part !== trimmed ? (knownCoreText(part, table, t) ?? part) : part;
    }
    return t(key, values);
  }
  return null;
}

// A core text as shown: known, in the interface's language; otherwise as it
// came, inside `wrapKey` (its `reason`) when one is given.
export function coreText(text: string, table: readonly CoreText[], wrapKey?: string, t: Translate = translateNow): string {
  const known = knownCoreText(text, table, t);
  if (known !== null) return known;
  return wrapKey ? t(wrapKey, { reason: text }) : text;
}
