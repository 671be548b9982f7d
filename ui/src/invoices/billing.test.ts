import { describe, expect, it } from 'vitest';
import type { SessionListItem } from '@/sessions/types';
import { classifyBillableSessions, recapFolder, uniqueWarnings } from './billing';

const row = (id: number, tariff_label: string | null) => ({ session_id: id, tariff_label }) as SessionListItem;

describe('billing preflight', () => {
  it('bills the rows with a tariff label and sets the others apart', () => {
    const preflight = classifyBillableSessions([row(1, 'Séance'), row(2, null), row(3, '  '), row(4, 'Suivi')], true);
    expect(preflight.billable.map((r) => r.session_id)).toEqual([1, 4]);
    expect(preflight.missingTariff.map((r) => r.session_id)).toEqual([2, 3]);
    expect(preflight.libreofficeRequired).toBe(true);
  });

  it('shows each warning once and opens the folder, else the first file', () => {
    expect(uniqueWarnings(['invoice_render_failed', 'logo_path_unavailable', 'invoice_render_failed'])).toEqual([
      'invoice_render_failed',
      'logo_path_unavailable',
    ]);
    const result = { generated_count: 1, output_files: ['/h/invoices/a.pdf'], output_dir: '', warnings: [], missing_fields: [], invoice_numbers: ['1'] };
    expect(recapFolder(result)).toBe('/h/invoices/a.pdf');
    expect(recapFolder({ ...result, output_dir: '/h/invoices/2026/03' })).toBe('/h/invoices/2026/03');
    expect(recapFolder(null)).toBeNull();
  });
});
