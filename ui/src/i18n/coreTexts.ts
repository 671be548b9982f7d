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

// The text of a known core text in the interface's language, else null.
export function knownCoreText(text: string, table: readonly CoreText[], t: Translate = translateNow): string | null {
  const trimmed = text.trim();
  for (const { pattern, key } of table) {
    const match = pattern.exec(trimmed);
    if (match) return t(key, { ...match.groups });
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
