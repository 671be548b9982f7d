import { CommandError } from '@/api/errors';
import type { FieldError, PatientFieldName } from './form';

// The core checks every patient it stores and refuses the first field that
// does not pass with a validation text naming that field. The form reads
// those texts back so that a refusal shows under its field, in the
// interface language, rather than as the core's wording.

const FIELD_OF_MEMBER: Readonly<Record<string, PatientFieldName>> = {
  first_name: 'firstName',
  last_name: 'lastName',
  preferred_first_name: 'preferredFirstName',
  mutuelle_sessions: 'mutuelleSessionsCount',
  email: 'email',
  phone: 'phone',
  civility: 'civility',
  sex: 'sex',
  birth_date: 'birthDate',
  address_number: 'addressNumber',
  address_type: 'addressType',
  address_street: 'addressStreet',
  address_postal_code: 'addressPostalCode',
  address_city: 'addressCity',
  address_complement: 'addressComplement',
  notes: 'notes',
  expected_currency: 'expectedCurrency',
  default_tariff_id: 'defaultTariffId',
};

export interface FieldRefusal {
  field: PatientFieldName;
  error: FieldError;
}

// The member and the reason of a refusal text, in the three forms the core
// writes: "<member> <reason>", "[<member>] <reason>" and
// "valeur invalide pour <member> : <reason>".
function splitRefusal(text: string): { member: string; reason: string } | null {
  const tagged = /^\[([a-z_]+)\] (.+)$/s.exec(text);
  if (tagged) return { member: tagged[1]!, reason: tagged[2]! };
  const rule = /^valeur invalide pour ([a-z_]+) : (.+)$/s.exec(text);
  if (rule) return { member: rule[1]!, reason: rule[2]! };
  const plain = /^([a-z_]+) (is required|must be at most \d+ characters|must not contain emojis)$/.exec(text);
  if (plain) return { member: plain[1]!, reason: plain[2]! };
  return null;
}

function errorFor(member: string, reason: string): FieldError {
  const tooLong = /^must be at most (\d+) characters$/.exec(reason) ?? /^longueur maximale (\d+),/.exec(reason);
  if (tooLong) return { key: 'patients.form.validation.too_long', values: { max: Number(tooLong[1]) } };
  if (reason === 'is required') {
    return { key: member === 'first_name' ? 'patients.form.validation.first_name_required' : 'patients.form.validation.last_name_required' };
  }
  if (reason === 'must not contain emojis') return { key: 'patients.form.validation.no_emoji' };
  if (member === 'mutuelle_sessions') return { key: 'patients.form.validation.mutuelle_sessions_max' };
  if (member === 'email') return { key: 'patients.form.validation.email_invalid' };
  if (member === 'birth_date') return { key: 'patients.form.validation.birth_date_invalid' };
  if (member === 'default_tariff_id') return { key: 'patients.form.validation.tariff_not_found' };
  return { key: 'patients.form.validation.invalid_choice' };
}

// The field and message of a refused create or update, or null when the
// refusal is not one of the core's field checks (the form then shows only
// its general save error).
export function fieldRefusalOf(error: unknown): FieldRefusal | null {
  const raw = error instanceof CommandError ? error.raw : error;
  if (raw === null || typeof raw !== 'object') return null;
  const text = (raw as Record<string, unknown>).ValidationError;
  if (typeof text !== 'string') return null;
  const parts = splitRefusal(text);
  if (!parts || !Object.hasOwn(FIELD_OF_MEMBER, parts.member)) return null;
  return { field: FIELD_OF_MEMBER[parts.member]!, error: errorFor(parts.member, parts.reason) };
}
