import { fieldRefusalOf as readFieldRefusal, lengthLimitOf } from '@/api/fieldRefusals';
import type { FieldError, PatientFieldName } from './form';

// The core's refusals of a patient it was asked to store, as the patient
// form shows them: under the field they name, in the interface language.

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

function errorFor(member: string, reason: string): FieldError {
  const max = lengthLimitOf(reason);
  if (max !== null) return { key: 'patients.form.validation.too_long', values: { max } };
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
  const parts = readFieldRefusal(error);
  if (!parts || !Object.hasOwn(FIELD_OF_MEMBER, parts.member)) return null;
  return { field: FIELD_OF_MEMBER[parts.member]!, error: errorFor(parts.member, parts.reason) };
}
