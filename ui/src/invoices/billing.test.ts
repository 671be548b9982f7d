import { describe, expect, it } from 'vitest';
import type { SessionListItem } from '@/sessions/types';
import { classifyBillableSessions, patientsWithoutEmail, recapFolder, uniqueWarnings } from './billing';

const row = (id: number, tariff_label: string | null, patient_id = id * 10) =>
  ({ session_id: id, tariff_label, patient_id }) as SessionListItem;

describe('billing preflight', () => {
  it('bills the rows with a tariff label, sets the others apart and names the billable ones without e-mail', () => {
    const noEmail = patientsWithoutEmail([
      { id: 10, email: 'lea@example.org' },
      { id: 20, email: null },
      { id: 30, email: '' },
      { id: 40, email: '   ' },
    ]);
    expect([...noEmail].sort()).toEqual([20, 30, 40]);
    const preflight = classifyBillableSessions([row(1, 'Séance'), row(2, null), row(3, '  '), row(4, 'Suivi')], true, noEmail);
    expect(preflight.billable.map((r) => r.session_id)).toEqual([1, 4]);
    expect(preflight.missingTariff.map((r) => r.session_id)).toEqual([2, 3]);
    // Session 2's patient has no address either, but it is not billed.
    expect(preflight.missingEmail.map((r) => r.session_id)).toEqual([4]);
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
