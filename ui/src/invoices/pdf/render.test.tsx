/// <reference types="node" />
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { InvoiceRenderItem } from '@/api/contract.gen';
import { installFakeCore, refusal, type FakeCore } from '@/test/fakeCore';
import { forgetInvoiceFonts, renderInvoicePdf } from './render';

// Real PDFs read back with pdftotext (poppler-utils, installed for the tests).

const carlito = (face: string) =>
  readFileSync(`/usr/share/fonts/truetype/crosextra/Carlito-${face}.ttf`).toString('base64');

const bare: InvoiceRenderItem = {
  session_id: 7,
  invoice_number: '2026-0007',
  output_dir: '/h/invoices/2026/03',
  base_filename: 'fact_2026-0007_20260302',
  type_document: 'Facture',
  invoiced_date: '15 mars 2026',
  paid_invoice_label: '',
  vat_statement: '',
  displayed_name: '',
  professional_title: '',
  cabinet_name: '',
  address_line1: '',
  address_line2: '',
  postcode: '',
  city: '',
  email_pro: '',
  phone: '',
  siret: '',
  rpps: '',
  motif: '',
  session_date: '2 mars 2026',
  price_ht: '60.00',
  patient_firstname: '',
  patient_lastname: '',
  patient_email: '',
  logo_base64: null,
  signature_base64: null,
  currency: 'EUR',
};

const full: InvoiceRenderItem = {
  ...bare,
  type_document: "Note d'honoraire",
  paid_invoice_label: 'Facture acquittée',
  vat_statement: 'TVA non applicable, art. 261-4-1° du CGI',
  displayed_name: 'Mme Camille Durand',
  professional_title: 'Psychologue clinicienne',
  cabinet_name: 'Cabinet des Tilleuls',
  address_line1: '12 rue des Lilas',
  postcode: '   ',
  city: 'Lyon',
  email_pro: 'camille@cabinet.fr',
  siret: '123 456 789 00012',
  rpps: '10001234567',
  motif: 'Consultation individuelle',
  price_ht: '80.50',
  patient_firstname: 'Léa',
  patient_lastname: 'Martin',
  patient_email: 'lea@example.org',
  currency: 'CHF',
};

let dir = '';
let core: FakeCore;

function text(base64: string): string {
  const file = path.join(dir, 'invoice.pdf');
  writeFileSync(file, Buffer.from(base64, 'base64'));
  return execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
}

function pages(base64: string): number {
  const file = path.join(dir, 'invoice.pdf');
  writeFileSync(file, Buffer.from(base64, 'base64'));
  return Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))?.[1]);
}

const count = (haystack: string, needle: string) => haystack.split(needle).length - 1;

describe('renderInvoicePdf', () => {
  beforeEach(() => {
    dir = mkdtempSync(path.join(tmpdir(), 'invoice-pdf-'));
    forgetInvoiceFonts();
    core = installFakeCore({
      read_windows_font: () => '',
      read_bundled_invoice_font: ({ bold }) => carlito(bold ? 'Bold' : 'Regular'),
    });
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  it('prints the fixed lines of an invoice whose optional texts are all empty', async () => {
    const pdf = await renderInvoicePdf(bare);
    expect(pages(pdf)).toBe(1);
    const printed = text(pdf);
    for (const expected of ['Facture N° 2026-0007', 'Date : 15 mars 2026', 'Identifiant RPPS :', 'Date', 'Montant HT', 'TOTAL TTC', '2 mars 2026']) {
      expect(printed).toContain(expected);
    }
    expect(count(printed, '60,00 €')).toBe(3);
    expect(printed).not.toContain('SIRET');
    // No system font: the bundled faces were asked for, both at once.
    expect(core.callsOf('read_bundled_invoice_font')).toEqual([{ bold: false }, { bold: true }]);
  });

  it('prints the practitioner, the patient and the session currency', async () => {
    const printed = text(await renderInvoicePdf(full)).replace(/\u202f|\u00a0/g, ' ');
    for (const expected of [
      "Note d'honoraire N° 2026-0007",
      'Facture acquittée',
      'Mme Camille Durand',
      'Cabinet des Tilleuls',
      'Léa Martin',
      'lea@example.org',
      'N° SIRET : 123 456 789 00012',
      'Identifiant RPPS : 10001234567',
      'Consultation individuelle',
      'TVA non applicable',
    ]) {
      expect(printed).toContain(expected);
    }
    // A postcode of blanks leaves the city alone on its line.
    expect(printed).toMatch(/^\s*Lyon\s*$/m);
    expect(count(printed, '80,50 CHF')).toBe(3);
    expect(printed).not.toContain('€');
    expect(count(text(await renderInvoicePdf({ ...full, price_ht: '45000.00', currency: 'MGA' })).replace(/\u202f|\u00a0/g, ' '), '45 000 MGA')).toBe(3);
  });

  it('fails the render when no font can be had, and tries again on the next one', async () => {
    core.on('read_bundled_invoice_font', () => {
      throw refusal({ Io: { operation: 'read_bundled_invoice_font', message: 'gone' } });
    });
    await expect(renderInvoicePdf(bare)).rejects.toThrow();
    core.on('read_bundled_invoice_font', ({ bold }) => carlito(bold ? 'Bold' : 'Regular'));
    expect(text(await renderInvoicePdf(bare))).toContain('Facture N° 2026-0007');
  });
});
