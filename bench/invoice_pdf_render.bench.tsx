// The interface's invoice renderer: one A4 invoice page drawn to PDF bytes
// with its fonts registered (the fonts are loaded once per page life, as in
// the application). Goal: under 500 ms per invoice.
//
//   cd ui && npx vitest run --config ../bench/invoice_pdf_render.config.mts
import { readFileSync } from 'node:fs';
import { test } from 'vitest';
import type { InvoiceRenderItem } from '@/api/contract.gen';
import { installFakeCore } from '@/test/fakeCore';
import { renderInvoicePdf } from '@/invoices/pdf/render';

const carlito = (face: string) =>
  readFileSync(`/usr/share/fonts/truetype/crosextra/Carlito-${face}.ttf`).toString('base64');

const item: InvoiceRenderItem = {
  session_id: 1,
  invoice_number: '2026-0042',
  output_dir: '/tmp',
  base_filename: 'fact_2026-0042_20260302',
  type_document: 'Facture',
  invoiced_date: '15 mars 2026',
  paid_invoice_label: 'Facture acquittée',
  vat_statement: 'TVA non applicable, art. 261-4-1° du CGI',
  displayed_name: 'Mme Camille Durand',
  professional_title: 'Psychologue clinicienne',
  cabinet_name: 'Cabinet des Tilleuls',
  address_line1: '12 rue des Lilas',
  address_line2: 'Bâtiment B',
  postcode: '69003',
  city: 'Lyon',
  email_pro: 'camille@cabinet.fr',
  phone: '04 00 00 00 00',
  siret: '123 456 789 00012',
  rpps: '10001234567',
  motif: 'Consultation individuelle',
  session_date: '2 mars 2026',
  price_ht: '60.00',
  patient_firstname: 'Léa',
  patient_lastname: 'Martin',
  patient_email: 'lea@example.org',
  logo_base64: null,
  signature_base64: null,
  currency: 'EUR',
};

// Rendered once to load the fonts and the library, then timed run by run.
test('one invoice page', async () => {
  installFakeCore({
    read_windows_font: () => '',
    read_bundled_invoice_font: ({ bold }) => carlito(bold ? 'Bold' : 'Regular'),
  });
  await renderInvoicePdf(item);
  const runs: number[] = [];
  for (let i = 0; i < 20; i += 1) {
    const start = performance.now();
    await renderInvoicePdf(item);
    runs.push(performance.now() - start);
  }
  runs.sort((a, b) => a - b);
  const median = runs[Math.floor(runs.length / 2)];
  const worst = runs[runs.length - 1];
  process.stdout.write(`invoice page: median ${median.toFixed(1)} ms, worst ${worst.toFixed(1)} ms (goal < 500 ms)\n`);
}, 120_000);
