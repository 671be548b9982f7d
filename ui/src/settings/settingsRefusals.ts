import type { InvoiceSettings } from '@/api/contract.gen';
import { fieldRefusalOf, lengthLimitOf, validationTextOf } from '@/api/fieldRefusals';

// The core's validation refusals of the settings tabs, each to the field it
// names and its message (a dictionary key and its values), so that a tab
// shows it at that field in the interface's language:
// - mail server and e-mail templates, and the billing tab's paths: the
//   checks of the invoice settings (port, server, sender, templates, paths);
// - billing: the numbering series' checks, and the payment methods'.
// The other tabs (general, security, privacy, tariffs, backup) get no
// refusal of a field here: their values come from fixed choices or are
// checked before they are sent, and their failures have their own texts.

export interface SettingsMessage {
  key: string;
  values?: Record<string, string | number>;
}

// `field`: the form field it is about, or null when it names none of them
// (the tab shows it at the form).
export interface SettingsRefusal<Field extends string = string> {
  field: Field | null;
  message: SettingsMessage;
}

const UNRECOGNISED = 'settings.error.refused';

const tooLong = (reason: string): SettingsMessage | null => {
  const max = lengthLimitOf(reason);
  return max === null ? null : { key: 'settings.error.too_long', values: { max } };
};

// The invoice settings' checks by the member the core names (the sender's
// address is checked as any e-mail address, under the member `email`).
const INVOICE_FIELD_OF_MEMBER: Readonly<Record<string, keyof InvoiceSettings>> = {
  smtp_port: 'smtp_port',
  smtp_host: 'smtp_host',
  email: 'smtp_from_email',
  email_subject_template_single: 'email_subject_template_single',
  email_subject_template_multiple: 'email_subject_template_multiple',
  email_body_template_single: 'email_body_template_single',
  email_body_template_multiple: 'email_body_template_multiple',
  logo_path: 'logo_path',
  signature_path: 'signature_path',
  output_dir: 'output_dir',
};

function invoiceMessage(field: keyof InvoiceSettings, reason: string): SettingsMessage {
  const range = /^doit être entre (\d+) et (\d+)/.exec(reason);
  if (field === 'smtp_port' && range) return { key: 'settings.smtp.error.port_range', values: { min: Number(range[1]), max: Number(range[2]) } };
  if (field === 'smtp_host' && reason === 'ne doit pas être vide') return { key: 'settings.smtp.error.host_blank' };
  if (field === 'smtp_from_email' && reason === 'format is invalid') return { key: 'settings.smtp.error.sender_invalid' };
  return tooLong(reason) ?? { key: 'settings.error.invalid_value' };
}

// A refused save of the invoice settings, or null when the failure is no
// validation (a file that cannot be written, the locked database).
export function invoiceSettingsRefusalOf(error: unknown): SettingsRefusal<keyof InvoiceSettings> | null {
  const text = validationTextOf(error);
  if (text === null) return null;
  const parts = fieldRefusalOf(error);
  const field = parts && Object.hasOwn(INVOICE_FIELD_OF_MEMBER, parts.member) ? INVOICE_FIELD_OF_MEMBER[parts.member]! : null;
  if (!parts || !field) return { field: null, message: { key: UNRECOGNISED, values: { reason: text } } };
  return { field, message: invoiceMessage(field, parts.reason) };
}

export type NumberingField = 'format' | 'custom_template' | 'padding' | 'current_next_number';

// The numbering series' checks, written as sentences without a field tag.
const NUMBERING_REFUSALS: readonly { pattern: RegExp; field: NumberingField; message: (found: RegExpExecArray) => SettingsMessage }[] = [
  {
    pattern: /would reissue an already-issued invoice number \(max issued sequence for this period is (\d+)\)/,
    field: 'current_next_number',
    message: (found) => ({ key: 'settings.invoice_numbering.reissue', values: { max: found[1]! } }),
  },
  { pattern: /^next number must be between/, field: 'current_next_number', message: () => ({ key: 'settings.invoice_numbering.invalid' }) },
  { pattern: /^padding must be between/, field: 'padding', message: () => ({ key: 'settings.invoice_numbering.invalid' }) },
  { pattern: /^unknown invoice number format/, field: 'format', message: () => ({ key: 'settings.error.invalid_value' }) },
  {
    pattern: /^custom template: custom template must contain \{seq\}$/,
    field: 'custom_template',
    message: () => ({ key: 'settings.invoice_numbering.template_requires_seq' }),
  },
  {
    pattern: /^custom template: custom template contains unknown variables$/,
    field: 'custom_template',
    message: () => ({ key: 'settings.invoice_numbering.template_unknown_variables' }),
  },
  { pattern: /^custom template: /, field: 'custom_template', message: () => ({ key: 'settings.error.invalid_value' }) },
];

// A refused save of the numbering series, or null when it is no validation.
export function numberingRefusalOf(error: unknown): SettingsRefusal<NumberingField> | null {
  const text = validationTextOf(error);
  if (text === null) return null;
  for (const { pattern, field, message } of NUMBERING_REFUSALS) {
    const found = pattern.exec(text);
    if (found) return { field, message: message(found) };
  }
  return { field: null, message: { key: UNRECOGNISED, values: { reason: text } } };
}

// A refused list of payment methods (its field is the list itself).
export function paymentMethodsRefusalOf(error: unknown): SettingsRefusal<'methods'> | null {
  const text = validationTextOf(error);
  if (text === null) return null;
  const parts = fieldRefusalOf(error);
  if (parts?.member !== 'payment_methods') return { field: null, message: { key: UNRECOGNISED, values: { reason: text } } };
  if (parts.reason === 'at least one method is required') return { field: 'methods', message: { key: 'settings.payment_methods.error.at_least_one' } };
  const max = /^a label exceeds (\d+) characters$/.exec(parts.reason);
  return { field: 'methods', message: max ? { key: 'settings.error.too_long', values: { max: Number(max[1]) } } : { key: 'settings.error.invalid_value' } };
}
