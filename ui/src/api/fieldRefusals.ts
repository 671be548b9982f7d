import { CommandError } from './errors';

// The core checks the values a command stores and refuses the first one that
// does not pass with a validation text naming its field. The forms read these
// texts back through this one reader, so that a refusal shows at its field,
// in the interface's language, rather than as the core's wording.

// How the core writes a validation refusal when it answers with its display
// text instead of a refusal object (the invoice settings' commands).
const DISPLAY_PREFIX = 'Validation error: ';

export interface FieldRefusalText {
  // The field as the core names it (`smtp_port`, `email`, `first_name`…).
  member: string;
  // Why, in the core's words.
  reason: string;
}

// The validation text of a refusal: the member `ValidationError` of a
// refusal object, or a plain refusal text carrying the display prefix.
export function validationTextOf(error: unknown): string | null {
  const raw = error instanceof CommandError ? error.raw : error;
  if (typeof raw === 'string') return raw.startsWith(DISPLAY_PREFIX) ? raw.slice(DISPLAY_PREFIX.length) : null;
  if (raw === null || typeof raw !== 'object') return null;
  const text = (raw as Record<string, unknown>).ValidationError;
  return typeof text === 'string' ? text : null;
}

// The member and the reason of a validation text, in the forms the core
// writes: "[<member>] <reason>", "valeur invalide pour <member> : <reason>",
// "<member>: <reason>" and "<member> <reason>" (for its few plain rules).
export function splitFieldRefusal(text: string): FieldRefusalText | null {
  const tagged = /^\[([a-z_]+)\] (.+)$/s.exec(text);
  if (tagged) return { member: tagged[1]!, reason: tagged[2]! };
  const rule = /^valeur invalide pour ([a-z_]+) : (.+)$/s.exec(text);
  if (rule) return { member: rule[1]!, reason: rule[2]! };
  const named = /^([a-z_]+): (.+)$/s.exec(text);
  if (named) return { member: named[1]!, reason: named[2]! };
  const plain = /^([a-z_]+) (is required|must be at most \d+ characters|must not contain emojis)$/.exec(text);
  if (plain) return { member: plain[1]!, reason: plain[2]! };
  return null;
}

// The field and reason of a refused command, or null when the refusal is no
// validation of a named field.
export function fieldRefusalOf(error: unknown): FieldRefusalText | null {
  const text = validationTextOf(error);
  return text === null ? null : splitFieldRefusal(text);
}

// A length limit in a reason, in either of the core's languages.
export function lengthLimitOf(reason: string): number | null {
  const found = /^must be at most (\d+) characters$/.exec(reason) ?? /^longueur maximale (\d+)/.exec(reason);
  return found ? Number(found[1]) : null;
}
