import type { Patient, PatientInput } from './types';

// The patient form: its state, its fields, the checks made before sending
// and the conversion to the command input.

export interface PatientFormState {
  firstName: string;
  lastName: string;
  preferredFirstName: string;
  civility: string;
  sex: string;
  birthDate: string;
  email: string;
  phone: string;
  addressNumber: string;
  addressType: string;
  addressStreet: string;
  addressPostalCode: string;
  addressCity: string;
  addressComplement: string;
  defaultTariffId: string;
  expectedCurrency: string;
  hasMutuelle: boolean;
  mutuelleSessionsCount: string;
  notes: string;
}

export type PatientFieldName = keyof PatientFormState;
export type TextFieldName = Exclude<PatientFieldName, 'hasMutuelle'>;

export const EMPTY_PATIENT_FORM: PatientFormState = {
  firstName: '',
  lastName: '',
  preferredFirstName: '',
  civility: '',
  sex: '',
  birthDate: '',
  email: '',
  phone: '',
  addressNumber: '',
  addressType: '',
  addressStreet: '',
  addressPostalCode: '',
  addressCity: '',
  addressComplement: '',
  defaultTariffId: '',
  expectedCurrency: '',
  hasMutuelle: false,
  mutuelleSessionsCount: '',
  notes: '',
};

export type FieldKind = 'text' | 'date' | 'select' | 'email' | 'phone' | 'postal' | 'number' | 'textarea';

export interface SelectOption {
  value: string;
  // A dictionary key, or the label itself when `literal`.
  label: string;
  literal?: boolean;
}

export interface PatientFieldDefinition {
  name: PatientFieldName;
  id: string;
  labelKey: string;
  kind: FieldKind;
  maxLength?: number;
  required?: boolean;
  helpKey?: string;
  helpId?: string;
  full?: boolean;
  placeholderKey?: string;
  // Fixed options; the tariff select takes its options from the tariffs.
  options?: readonly SelectOption[];
}

export const STREET_TYPES = [
  'Allée', 'Avenue', 'Boulevard', 'Carrefour', 'Chemin', 'Chaussée', 'Cité', 'Corniche', 'Cours', 'Domaine',
  'Descente', 'Esplanade', 'Faubourg', 'Grande Rue', 'Hameau', 'Impasse', 'Lieu-dit', 'Lotissement', 'Montée',
  'Passage', 'Place', 'Promenade', 'Parvis', 'Quai', 'Quartier', 'Résidence', 'Rocade', 'Rond-point', 'Route', 'Rue',
  'Ruelle', 'Sentier', 'Square', 'Traverse', 'Venelle', 'Villa', 'Voie',
] as const;

export const CURRENCY_CODES = ['EUR', 'CHF', 'MGA'] as const;

export const MUTUELLE_MAX = 12;
export const NOTES_MAX = 20000;

const literal = (values: readonly string[]): SelectOption[] => values.map((v) => ({ value: v, label: v, literal: true }));

export const patientFieldDefinitions: readonly PatientFieldDefinition[] = [
  { name: 'firstName', id: 'patient-first-name', labelKey: 'patients.form.first_name', kind: 'text', maxLength: 100, required: true },
  { name: 'lastName', id: 'patient-last-name', labelKey: 'patients.form.last_name', kind: 'text', maxLength: 100, required: true },
  {
    name: 'preferredFirstName',
    id: 'patient-preferred-first-name',
    labelKey: 'patients.form.preferred_first_name',
    kind: 'text',
    maxLength: 100,
    helpKey: 'patients.form.help.preferred_first_name',
    full: true,
  },
  { name: 'birthDate', id: 'patient-birth-date', labelKey: 'patients.form.birth_date', kind: 'date' },
  {
    name: 'civility',
    id: 'patient-civility',
    labelKey: 'patients.form.civility',
    kind: 'select',
    placeholderKey: 'patients.form.civility_placeholder',
    options: [
      { value: 'mr', label: 'patients.form.civility.mr' },
      { value: 'mme', label: 'patients.form.civility.mme' },
      { value: 'dr', label: 'patients.form.civility.dr' },
    ],
  },
  {
    name: 'sex',
    id: 'patient-sex',
    labelKey: 'patients.form.sex',
    kind: 'select',
    placeholderKey: 'patients.form.sex_placeholder',
    options: [
      { value: 'F', label: 'patients.form.sex.female' },
      { value: 'M', label: 'patients.form.sex.male' },
      { value: 'X', label: 'patients.form.sex.other' },
    ],
  },
  {
    name: 'defaultTariffId',
    id: 'patient-default-tariff',
    labelKey: 'patients.form.default_tariff',
    kind: 'select',
    placeholderKey: 'patients.form.default_tariff_placeholder',
    helpKey: 'patients.form.help.default_tariff',
    full: true,
  },
  {
    name: 'expectedCurrency',
    id: 'patient-expected-currency',
    labelKey: 'patients.form.expected_currency',
    kind: 'select',
    placeholderKey: 'patients.form.expected_currency_placeholder',
    options: literal(CURRENCY_CODES),
  },
  { name: 'email', id: 'patient-email', labelKey: 'patients.form.email', kind: 'email', helpKey: 'patients.form.help.email' },
  { name: 'phone', id: 'patient-phone', labelKey: 'patients.form.phone', kind: 'phone', maxLength: 30, helpKey: 'patients.form.help.phone' },
  { name: 'addressNumber', id: 'patient-address-number', labelKey: 'patients.form.address_number', kind: 'text', maxLength: 20 },
  {
    name: 'addressType',
    id: 'patient-address-type',
    labelKey: 'patients.form.address_type',
    kind: 'select',
    placeholderKey: 'patients.form.address_type_placeholder',
    options: literal(STREET_TYPES),
  },
  { name: 'addressStreet', id: 'patient-address-street', labelKey: 'patients.form.address_street', kind: 'text', maxLength: 200 },
  { name: 'addressPostalCode', id: 'patient-address-postal', labelKey: 'patients.form.address_postal_code', kind: 'postal', maxLength: 5 },
  { name: 'addressCity', id: 'patient-address-city', labelKey: 'patients.form.address_city', kind: 'text', maxLength: 100 },
  { name: 'addressComplement', id: 'patient-address-complement', labelKey: 'patients.form.address_complement', kind: 'text', maxLength: 200 },
  {
    name: 'hasMutuelle',
    id: 'patient-has-mutuelle',
    labelKey: 'patients.form.has_mutuelle',
    kind: 'select',
    options: [
      { value: 'no', label: 'patients.form.mutuelle_no' },
      { value: 'yes', label: 'patients.form.mutuelle_yes' },
    ],
  },
  {
    name: 'mutuelleSessionsCount',
    id: 'patient-mutuelle-sessions',
    labelKey: 'patients.form.mutuelle_sessions',
    kind: 'number',
    helpKey: 'patients.form.help.mutuelle_sessions',
    helpId: 'patient-mutuelle-help',
  },
  { name: 'notes', id: 'patient-notes', labelKey: 'patients.form.notes', kind: 'textarea', maxLength: NOTES_MAX, helpKey: 'patients.form.help.notes', full: true },
];

export function fieldDefinition(name: PatientFieldName): PatientFieldDefinition {
  return patientFieldDefinitions.find((f) => f.name === name)!;
}

export interface FieldGroup {
  titleKey: string;
  fields: readonly PatientFieldName[];
}

export const EDIT_SECTIONS: readonly FieldGroup[] = [
  { titleKey: 'patients.form.section.identity', fields: ['firstName', 'lastName', 'preferredFirstName', 'birthDate', 'civility', 'sex'] },
  { titleKey: 'patients.form.section.contact', fields: ['email', 'phone'] },
  {
    titleKey: 'patients.form.section.address_section',
    fields: ['addressNumber', 'addressType', 'addressStreet', 'addressPostalCode', 'addressCity', 'addressComplement'],
  },
  { titleKey: 'patients.form.section.tariff_and_mutuelle', fields: ['defaultTariffId', 'expectedCurrency', 'hasMutuelle', 'mutuelleSessionsCount'] },
  { titleKey: 'patients.form.section.notes_section', fields: ['notes'] },
];

export const WIZARD_STEPS: readonly FieldGroup[] = [
  {
    titleKey: 'patients.form.step.identity',
    fields: ['firstName', 'lastName', 'preferredFirstName', 'defaultTariffId', 'expectedCurrency', 'birthDate', 'civility', 'sex'],
  },
  {
    titleKey: 'patients.form.step.contact',
    fields: [
      'email',
      'phone',
      'addressNumber',
      'addressType',
      'addressStreet',
      'addressPostalCode',
      'addressCity',
      'addressComplement',
      'hasMutuelle',
      'mutuelleSessionsCount',
    ],
  },
  { titleKey: 'patients.form.step.notes', fields: ['notes'] },
];

// The fields a group shows: the count only while the patient has a mutuelle.
export function visibleFields(group: FieldGroup, form: PatientFormState): PatientFieldName[] {
  return group.fields.filter((name) => name !== 'mutuelleSessionsCount' || form.hasMutuelle);
}

// ---- checks ---------------------------------------------------------------

// A field's error: a dictionary key and the values of its placeholders.
export interface FieldError {
  key: string;
  values?: Record<string, string | number>;
}

export type FieldErrors = Partial<Record<PatientFieldName, FieldError>>;

const EMOJI = /\p{Emoji_Presentation}/u;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const PHONE = /^\+?[\d\s().-]{6,}$/;

const blank = (text: string) => text.trim() === '';

export function validatePatientForm(form: PatientFormState, today: string): FieldErrors {
  const errors: FieldErrors = {};
  if (blank(form.firstName)) errors.firstName = { key: 'patients.form.validation.first_name_required' };
  else if (EMOJI.test(form.firstName)) errors.firstName = { key: 'patients.form.validation.no_emoji' };
  if (blank(form.lastName)) errors.lastName = { key: 'patients.form.validation.last_name_required' };
  else if (EMOJI.test(form.lastName)) errors.lastName = { key: 'patients.form.validation.no_emoji' };
  if (EMOJI.test(form.preferredFirstName)) errors.preferredFirstName = { key: 'patients.form.validation.no_emoji' };
  const email = form.email.trim();
  if (email !== '' && !EMAIL.test(email)) errors.email = { key: 'patients.form.validation.email_invalid' };
  const phone = form.phone.trim();
  if (phone !== '' && (!PHONE.test(phone) || (phone.match(/\d/g)?.length ?? 0) < 4)) {
    errors.phone = { key: 'patients.form.validation.phone_invalid' };
  }
  if (form.birthDate !== '' && form.birthDate > today) errors.birthDate = { key: 'patients.form.validation.birth_date_in_future' };
  if (form.hasMutuelle && form.mutuelleSessionsCount !== '') {
    const count = Number(form.mutuelleSessionsCount);
    if (Number.isInteger(count) && count > MUTUELLE_MAX) errors.mutuelleSessionsCount = { key: 'patients.form.validation.mutuelle_sessions_max' };
  }
  return errors;
}

// ---- conversions ----------------------------------------------------------

const orNull = (text: string): string | null => (text.trim() === '' ? null : text.trim());

export function toCreateInput(form: PatientFormState): PatientInput {
  const tariff = form.defaultTariffId === '' ? null : Number.parseInt(form.defaultTariffId, 10);
  const count = form.mutuelleSessionsCount.trim();
  const sessions = form.hasMutuelle && count !== '' && Number.isFinite(Number(count)) ? Math.trunc(Number(count)) : 0;
  return {
    first_name: form.firstName.trim(),
    last_name: form.lastName.trim(),
    civility: orNull(form.civility),
    preferred_first_name: orNull(form.preferredFirstName),
    default_tariff_id: tariff !== null && Number.isFinite(tariff) ? tariff : null,
    mutuelle_sessions: sessions,
    email: orNull(form.email),
    phone: orNull(form.phone),
    sex: form.sex === '' ? null : form.sex,
    birth_date: orNull(form.birthDate),
    address_number: orNull(form.addressNumber),
    address_type: orNull(form.addressType),
    address_street: orNull(form.addressStreet),
    address_postal_code: orNull(form.addressPostalCode),
    address_city: orNull(form.addressCity),
    address_complement: orNull(form.addressComplement),
    notes: orNull(form.notes),
    expected_currency: form.expectedCurrency === '' ? null : form.expectedCurrency,
  };
}

export function patientToForm(patient: Patient): PatientFormState {
  const text = (value: string | null | undefined) => value ?? '';
  const sessions = patient.mutuelle_sessions ?? 0;
  return {
    firstName: patient.first_name ?? '',
    lastName: patient.last_name ?? '',
    preferredFirstName: text(patient.preferred_first_name),
    civility: text(patient.civility),
    sex: text(patient.sex),
    birthDate: text(patient.birth_date),
    email: text(patient.email),
    phone: text(patient.phone),
    addressNumber: text(patient.address_number),
    addressType: text(patient.address_type),
    addressStreet: text(patient.address_street),
    addressPostalCode: text(patient.address_postal_code),
    addressCity: text(patient.address_city),
    addressComplement: text(patient.address_complement),
    defaultTariffId: patient.default_tariff_id == null ? '' : String(patient.default_tariff_id),
    expectedCurrency: text(patient.expected_currency),
    hasMutuelle: sessions > 0,
    mutuelleSessionsCount: sessions > 0 ? String(sessions) : '',
    notes: text(patient.notes),
  };
}

// Today's local date as "YYYY-MM-DD".
export function localToday(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}
