import { afterEach, describe, expect, it, vi } from 'vitest';
import type { InvoiceRenderItem } from '@/api/contract.gen';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { commonOutputFolder, generateInvoicesInApp } from './inAppGeneration';

describe('commonOutputFolder', () => {
  it.each([
    [[], ''],
    [['/h/invoices/2026/03/fact_1.pdf'], '/h/invoices/2026/03'],
    [['/h/invoices/2026/03/fact_1.pdf', '/h/invoices/2026/04/fact_2.pdf'], '/h/invoices/2026'],
    [['/h/invoices/2026/03/a.pdf', '/h/invoices/2026/03/sub/b.pdf'], '/h/invoices/2026/03'],
    [['C:\\Users\\c\\invoices\\2026\\03\\a.pdf', 'C:/Users/c/invoices/2026/03/b.pdf'], 'C:\\Users\\c\\invoices\\2026\\03'],
    [['a.pdf', 'b.pdf'], 'a.pdf'],
  ])('of %j is %j', (paths, folder) => {
    expect(commonOutputFolder(paths)).toBe(folder);
  });
});

const item = (sessionId: number, number: string): InvoiceRenderItem =>
  ({
    session_id: sessionId,
    invoice_number: number,
    output_dir: '/h/invoices/2026/03',
    base_filename: `fact_${number}_202603${sessionId}`,
  }) as InvoiceRenderItem;

describe('generateInvoicesInApp', () => {
  afterEach(() => vi.restoreAllMocks());

  it('saves every session it could render, in order, and keeps the failed one’s number free', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    // The series gives the next number to whichever session is saved next.
    let next = 1;
    const core = installFakeCore({
      prepare_invoice_data: ({ sessionIds }) =>
        (sessionIds as number[]).map((id) => item(id, `2026-000${next}`)),
      save_invoice_pdf: (args) => {
        next += 1;
        return `${args.outputDir}/${args.baseFilename}.pdf`;
      },
    });
    const render = vi.fn(async (i: InvoiceRenderItem) => {
      if (i.session_id === 12) throw new Error('layout failed');
      return `pdf-of-${i.session_id}`;
    });

    const result = await generateInvoicesInApp([11, 12, 13], render);

    expect(result).toEqual({
      generated_count: 2,
      output_files: ['/h/invoices/2026/03/fact_2026-0001_20260311.pdf', '/h/invoices/2026/03/fact_2026-0002_20260313.pdf'],
      output_dir: '/h/invoices/2026/03',
      invoice_numbers: ['2026-0001', '2026-0002'],
      warnings: ['invoice_render_failed'],
      firstSessionId: 11,
    });
    expect(core.callsOf('prepare_invoice_data')).toEqual([
      { sessionIds: [11, 12, 13], mode: 'preview' },
      { sessionIds: [11], mode: 'final' },
      { sessionIds: [12], mode: 'final' },
      { sessionIds: [13], mode: 'final' },
    ]);
    expect(core.callsOf('save_invoice_pdf')).toEqual([
      expect.objectContaining({ sessionId: 11, pdfBytes: 'pdf-of-11', invoiceNumber: '2026-0001', mode: 'final' }),
      expect.objectContaining({ sessionId: 13, pdfBytes: 'pdf-of-13', invoiceNumber: '2026-0002', mode: 'final' }),
    ]);
  });

  it('lets a refusal of the first preparation reach the caller before anything is saved', async () => {
    const core = installFakeCore({
      prepare_invoice_data: () => {
        throw refusal({ ValidationError: { field: 'tariff', message: 'session 4 has no applied tariff label' } });
      },
    });
    const render = vi.fn(async () => 'pdf');
    await expect(generateInvoicesInApp([4], render)).rejects.toBeTruthy();
    expect(render).not.toHaveBeenCalled();
    expect(core.callsOf('save_invoice_pdf')).toEqual([]);
  });
});
