import { describe, expect, it } from 'vitest';
import type { InvoiceSettings, TariffRow } from '@/api/contract.gen';
import { billingReadinessSteps, greetingName, sessionListHref } from './dashboard';

describe('the dashboard', () => {
  it('greets by the known parts of the name, or without a name', () => {
    expect(greetingName(null, undefined)).toBeNull();
    expect(greetingName('  ', '')).toBeNull();
    expect(greetingName(null, 'DUBOIS')).toBe('DUBOIS');
    expect(greetingName('Claire', 'DUBOIS')).toBe('Claire DUBOIS');
  });

  it('lists the billing set-up steps in order, done or not', () => {
    const tariff = { is_active: true, is_cancellation: false } as TariffRow;
    const cancellation = { is_active: true, is_cancellation: true } as TariffRow;
    const settings = { display_name: 'Claire', smtp_host: 'smtp.example.org', smtp_username: ' ', smtp_from_email: 'a@b.c' } as InvoiceSettings;
    expect(billingReadinessSteps([cancellation], null).map((s) => [s.key, s.done])).toEqual([
      ['tariff', false],
      ['identity', false],
      ['smtp', false],
    ]);
    expect(billingReadinessSteps([tariff], settings).map((s) => s.done)).toEqual([true, true, false]);
  });

  it('leads the unpaid figure to the unpaid sessions up to today', () => {
    expect(sessionListHref({ paymentStatus: 'unpaid', dateTo: '2026-03-15' })).toBe(
      '/sessions?paymentStatus=unpaid&dateTo=2026-03-15&sortBy=date&sortOrder=desc&page=1',
    );
  });
});
