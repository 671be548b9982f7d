import type { InvoiceNumberingSettings, InvoiceSettings } from '@/api/contract.gen';
import type { PractitionerProfile } from './practitionerProfile';

export type Civility = 'none' | 'mr' | 'mme' | 'dr';
export const CIVILITIES: readonly Civility[] = ['none', 'mr', 'mme', 'dr'];

// What the invoice prints before the practitioner's name.
export const CIVILITY_ABBREVIATIONS: Readonly<Record<Civility, string>> = { none: '', mr: 'M.', mme: 'Mme', dr: 'Dr' };

export type NumberFormat = 'YEAR_SEQ' | 'YEARMONTH_SEQ' | 'SEQ' | 'CUSTOM';
export const NUMBER_FORMATS: readonly NumberFormat[] = ['YEAR_SEQ', 'YEARMONTH_SEQ', 'SEQ', 'CUSTOM'];

export const PREFIX_MAX = 20;
export const NAME_MAX = 100;
export const TEMPLATE_MAX = 40;
export const PADDING_MIN = 1;
export const PADDING_MAX = 10;
export const NEXT_NUMBER_MAX = 9999999;

// The core's defaults, applied to any member an older settings file lacks.
export const DEFAULT_INVOICE_SETTINGS: InvoiceSettings = {
  invoice_prefix: '',
  document_type: 'note',
  paid_label: 'Facture acquittée',
  vat_statement: "Exonéré de TVA au titre de l'article 261-4-1e du Code Général des Impôts",
  logo_path: null,
  signature_path: null,
  civility: 'none',
  display_name: '',
  professional_title: '',
  structure_name: '',
  smtp_provider: 'custom',
  smtp_host: '',
  smtp_port: 587,
  smtp_security: 'starttls',
  smtp_username: '',
  smtp_password: '',
  smtp_from_email: '',
  email_subject_template_single: 'Facture Tolvarin — {{last_name}}',
  email_subject_template_multiple: 'Factures Tolvarin — {{last_name}}',
  email_body_template_single:
    'Bonjour {{first_name}} {{last_name}},\n\nVeuillez trouver en pièce jointe votre facture.\n\nCordialement,',
  email_body_template_multiple:
    'Bonjour {{first_name}} {{last_name}},\n\nVeuillez trouver en pièces jointes vos factures.\n\nCordialement,',
  open_invoice_after_generate: true,
  output_dir: null,
  use_libreoffice: false,
};

// The one settings record is edited by three tabs, each over its own fields:
// a tab saves those onto the latest stored record, never the others it was
// shown (another tab may have saved them since).
export const BILLING_FIELDS = [
  'invoice_prefix',
  'document_type',
  'paid_label',
  'vat_statement',
  'logo_path',
  'signature_path',
  'civility',
  'display_name',
  'professional_title',
  'structure_name',
  'open_invoice_after_generate',
  'output_dir',
  'use_libreoffice',
] as const satisfies readonly (keyof InvoiceSettings)[];
export const SMTP_FIELDS = [
  'smtp_provider',
  'smtp_host',
  'smtp_port',
  'smtp_security',
  'smtp_username',
  'smtp_password',
  'smtp_from_email',
] as const satisfies readonly (keyof InvoiceSettings)[];
export const TEMPLATE_FIELDS = [
  'email_subject_template_single',
  'email_subject_template_multiple',
  'email_body_template_single',
  'email_body_template_multiple',
] as const satisfies readonly (keyof InvoiceSettings)[];

export type SettingsFields = readonly (keyof InvoiceSettings)[];

// The given fields of a record.
export function pickFields(record: InvoiceSettings, fields: SettingsFields): Partial<InvoiceSettings> {
  return Object.fromEntries(fields.map((field) => [field, record[field]])) as Partial<InvoiceSettings>;
}

const isCivility = (value: unknown): value is Civility => CIVILITIES.includes(value as Civility);

const joinNames = (...parts: (string | null | undefined)[]) =>
  parts
    .map((part) => (part ?? '').trim())
    .filter((part) => part !== '')
    .join(' ');

// The billing form as first shown: the stored settings, every missing member
// at its default, the civility one of the four, and the displayed name taken
// from the practitioner's profile when none was stored (or when the stored
// one is only the abbreviation and the profile's names, as older versions
// wrote it).
export function normalizeBillingForm(
  stored: Partial<InvoiceSettings> | null | undefined,
  profile: PractitionerProfile | null,
): InvoiceSettings {
  const form: InvoiceSettings = { ...DEFAULT_INVOICE_SETTINGS };
  for (const key of Object.keys(DEFAULT_INVOICE_SETTINGS) as (keyof InvoiceSettings)[]) {
    const value = stored?.[key];
    if (value !== undefined) (form as unknown as Record<string, unknown>)[key] = value;
  }
  form.civility = isCivility(stored?.civility) ? stored.civility : 'none';
  form.smtp_port =
    typeof stored?.smtp_port === 'number' && Number.isFinite(stored.smtp_port) ? stored.smtp_port : 587;
  if (stored?.smtp_from_email === undefined) form.smtp_from_email = profile?.email ?? '';

  const profileName = joinNames(profile?.first_name, profile?.last_name);
  const storedName = form.display_name;
  if (storedName.trim() === '') {
    form.display_name = profileName;
  } else if (
    profileName !== '' &&
    storedName === joinNames(CIVILITY_ABBREVIATIONS[form.civility as Civility], profile?.first_name, profile?.last_name)
  ) {
    form.display_name = profileName;
  }
  return form;
}

// Characters a custom template may hold; everything else is dropped as typed.
export function keepTemplateCharacters(text: string): string {
  return text.replace(/[^A-Za-z0-9\-/_(){}]/g, '');
}

// The example number of the numbering block, rendered as the core does.
export function formatInvoiceNumberPreview(
  format: string,
  template: string | null | undefined,
  prefix: string,
  year: string,
  month: string,
  sequence: string,
): string {
  const trimmed = prefix.trim();
  if (format === 'CUSTOM') {
    return (template ?? '')
      .replaceAll('{prefix}', trimmed)
      .replaceAll('{year}', year)
      .replaceAll('{month}', month)
      .replaceAll('{seq}', sequence);
  }
  const parts = format === 'YEARMONTH_SEQ' ? [year + month, sequence] : format === 'SEQ' ? [sequence] : [year, sequence];
  const joined = parts.join('-');
  return trimmed === '' ? joined : `${trimmed}-${joined}`;
}

// The example for a numbering object at a date (the current one by default).
export function numberingPreview(numbering: InvoiceNumberingSettings, prefix: string, now = new Date()): string {
  const sequence = String(numbering.current_next_number).padStart(numbering.padding, '0');
  return formatInvoiceNumberPreview(
    numbering.format,
    numbering.custom_template,
    prefix,
    String(now.getFullYear()),
    String(now.getMonth() + 1).padStart(2, '0'),
    sequence,
  );
}

// Why the numbering cannot be saved as it stands (a dictionary key), or null.
export function numberingProblem(numbering: InvoiceNumberingSettings): string | null {
  const { current_next_number: next, padding } = numbering;
  if (!Number.isInteger(next) || next < 1 || !Number.isInteger(padding) || padding < PADDING_MIN || padding > PADDING_MAX) {
    return 'settings.invoice_numbering.invalid';
  }
  if (numbering.format === 'CUSTOM' && !(numbering.custom_template ?? '').includes('{seq}')) {
    return 'settings.invoice_numbering.template_requires_seq';
  }
  return null;
}
