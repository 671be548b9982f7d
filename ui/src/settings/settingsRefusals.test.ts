import { describe, expect, it } from 'vitest';
import { toCommandError } from '@/api/errors';
import { invoiceSettingsRefusalOf, numberingRefusalOf, paymentMethodsRefusalOf } from './settingsRefusals';

// The refusals word for word as the core sends them: the invoice settings'
// as plain display texts, the others as refusal objects.
const shown = (text: string) => toCommandError(`Validation error: ${text}`);
const refused = (text: string) => toCommandError({ ValidationError: text });

describe("the core's refusals of the invoice settings", () => {
  it.each([
    ['valeur invalide pour smtp_port : doit être entre 1 et 65535, reçu 0', 'smtp_port', { key: 'settings.smtp.error.port_range', values: { min: 1, max: 65535 } }],
    ['valeur invalide pour smtp_host : ne doit pas être vide', 'smtp_host', { key: 'settings.smtp.error.host_blank' }],
    ['valeur invalide pour smtp_host : longueur maximale 255', 'smtp_host', { key: 'settings.error.too_long', values: { max: 255 } }],
    ['[email] format is invalid', 'smtp_from_email', { key: 'settings.smtp.error.sender_invalid' }],
    ['[email] must be at most 255 characters', 'smtp_from_email', { key: 'settings.error.too_long', values: { max: 255 } }],
    [
      'valeur invalide pour email_body_template_multiple : longueur maximale 10000, reçu 10001',
      'email_body_template_multiple',
      { key: 'settings.error.too_long', values: { max: 10000 } },
    ],
    ['valeur invalide pour logo_path : ne doit pas contenir le caractère NUL', 'logo_path', { key: 'settings.error.invalid_value' }],
  ])('%j goes to its field', (text, field, message) => {
    expect(invoiceSettingsRefusalOf(shown(text))).toEqual({ field, message });
  });

  it('names no field for a validation it does not know, and keeps its text beside the translation', () => {
    expect(invoiceSettingsRefusalOf(shown('something new'))).toEqual({
      field: null,
      message: { key: 'settings.error.refused', values: { reason: 'something new' } },
    });
  });

  it.each([
    ['a failure to write the file', 'configuration unavailable'],
    ['the locked database', 'La base de données doit être déverrouillée pour sauvegarder des identifiants SMTP.'],
    ['a refusal of another variant', { Io: 'disk full' }],
  ])('leaves %s to the general failure text', (_what, raw) => {
    expect(invoiceSettingsRefusalOf(toCommandError(raw))).toBeNull();
  });
});

describe("the core's refusals of the numbering series", () => {
  it.each([
    [
      '[current_next_number] next number 5 would reissue an already-issued invoice number (max issued sequence for this period is 11); it must be greater than 11',
      'current_next_number',
      { key: 'settings.invoice_numbering.reissue', values: { max: '11' } },
    ],
    ['custom template: custom template contains unknown variables', 'custom_template', { key: 'settings.invoice_numbering.template_unknown_variables' }],
    ['custom template: custom template must contain {seq}', 'custom_template', { key: 'settings.invoice_numbering.template_requires_seq' }],
    ['custom template: custom template has invalid characters', 'custom_template', { key: 'settings.error.invalid_value' }],
    ['padding must be between 1 and 10', 'padding', { key: 'settings.invoice_numbering.invalid' }],
    ['next number must be between 1 and 9999999', 'current_next_number', { key: 'settings.invoice_numbering.invalid' }],
  ])('%j goes to its field', (text, field, message) => {
    expect(numberingRefusalOf(refused(text))).toEqual({ field, message });
  });
});

describe("the core's refusals of the payment methods", () => {
  it.each([
    ['payment_methods: at least one method is required', { key: 'settings.payment_methods.error.at_least_one' }],
    ['payment_methods: a label exceeds 60 characters', { key: 'settings.error.too_long', values: { max: 60 } }],
  ])('%j is said under the list', (text, message) => {
    expect(paymentMethodsRefusalOf(refused(text))).toEqual({ field: 'methods', message });
  });
});
