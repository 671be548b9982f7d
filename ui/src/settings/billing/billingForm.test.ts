import { describe, expect, it } from 'vitest';
import {
  DEFAULT_INVOICE_SETTINGS,
  formatInvoiceNumberPreview,
  keepTemplateCharacters,
  normalizeBillingForm,
  numberingPreview,
  numberingProblem,
} from './billingForm';

const profile = { first_name: ' Claire ', last_name: 'Dubois', email: 'claire@cabinet.fr' };

describe('the billing form as first shown', () => {
  it('fills every member an older file lacks with its default', () => {
    expect(normalizeBillingForm({}, null)).toEqual(DEFAULT_INVOICE_SETTINGS);
    const form = normalizeBillingForm({ invoice_prefix: 'F', civility: 'madame', smtp_port: Number.NaN }, null);
    expect(form.invoice_prefix).toBe('F');
    expect(form.civility).toBe('none');
    expect(form.smtp_port).toBe(587);
  });

  it('takes the displayed name from the profile when none was stored', () => {
    const cases: [string, string, string][] = [
      // stored name, civility, shown name
      ['', 'none', 'Claire Dubois'],
      ['   ', 'mme', 'Claire Dubois'],
      ['Dr Claire Dubois', 'dr', 'Claire Dubois'],
      ['Dr Claire Dubois', 'mme', 'Dr Claire Dubois'],
      ['Cabinet Dubois', 'dr', 'Cabinet Dubois'],
    ];
    for (const [display_name, civility, shown] of cases) {
      expect(normalizeBillingForm({ display_name, civility }, profile).display_name).toBe(shown);
    }
    // Without a profile nothing is made up.
    expect(normalizeBillingForm({ display_name: 'Dr', civility: 'dr' }, null).display_name).toBe('Dr');
    expect(normalizeBillingForm({ display_name: '' }, null).display_name).toBe('');
  });

  it('puts the profile e-mail in a sender address that came back missing, never over a stored one', () => {
    expect(normalizeBillingForm({}, profile).smtp_from_email).toBe('claire@cabinet.fr');
    expect(normalizeBillingForm({ smtp_from_email: '' }, profile).smtp_from_email).toBe('');
    expect(normalizeBillingForm({}, { first_name: 'A' }).smtp_from_email).toBe('');
  });
});

describe('the example invoice number', () => {
  it('renders every format as the core does', () => {
    const cases: [string, string | null, string, string][] = [
      ['YEAR_SEQ', null, ' F ', 'F-2026-0012'],
      ['YEARMONTH_SEQ', null, 'F', 'F-202609-0012'],
      ['SEQ', null, '', '0012'],
      ['CUSTOM', '{prefix}/{year}{month}-{seq}', 'F', 'F/202609-0012'],
      ['CUSTOM', null, 'F', ''],
      ['OTHER', null, '', '2026-0012'],
    ];
    for (const [format, template, prefix, expected] of cases) {
      expect(formatInvoiceNumberPreview(format, template, prefix, '2026', '09', '0012')).toBe(expected);
    }
    const numbering = { format: 'YEAR_SEQ', custom_template: null, padding: 4, current_period: '2026', current_next_number: 12 };
    expect(numberingPreview(numbering, 'F', new Date(2026, 8, 15))).toBe('F-2026-0012');
    expect(numberingPreview({ ...numbering, padding: 1, current_next_number: 12345 }, '', new Date(2026, 8, 15))).toBe(
      '2026-12345',
    );
  });

  it('keeps only the characters a template may hold', () => {
    expect(keepTemplateCharacters('F# {prefix}-{seq}/(x)_é')).toBe('F{prefix}-{seq}/(x)_');
  });

  it('names what keeps the numbering from being saved', () => {
    const ok = { format: 'CUSTOM', custom_template: 'F{seq}', padding: 4, current_period: 'all', current_next_number: 1 };
    expect(numberingProblem(ok)).toBeNull();
    expect(numberingProblem({ ...ok, current_next_number: 0 })).toBe('settings.invoice_numbering.invalid');
    expect(numberingProblem({ ...ok, padding: 11 })).toBe('settings.invoice_numbering.invalid');
    expect(numberingProblem({ ...ok, custom_template: '{Seq}' })).toBe('settings.invoice_numbering.template_requires_seq');
    expect(numberingProblem({ ...ok, format: 'SEQ', custom_template: null })).toBeNull();
  });
});
