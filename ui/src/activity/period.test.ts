import { describe, expect, it } from 'vitest';
import { comparisonRange, percentDelta, periodLabel, periodRange, periodsBack, readDay } from './period';

const day = (y: number, m: number, d: number) => new Date(y, m - 1, d);

describe('activity periods', () => {
  it('builds each granularity around today, with its comparison and label', () => {
    const today = day(2026, 3, 15);
    const month = periodRange('month', 0, today);
    expect(month).toEqual({ from: '2026-03-01', to: '2026-03-31' });
    expect(comparisonRange(month, 'previous_period', 'month')).toEqual({ from: '2026-02-01', to: '2026-02-28' });
    expect(comparisonRange(month, 'previous_year', 'month')).toEqual({ from: '2025-03-01', to: '2025-03-31' });
    expect(periodLabel(month, 'month', 'fr')).toBe('mars 2026');
    const quarter = periodRange('quarter', 0, today);
    expect(quarter).toEqual({ from: '2026-01-01', to: '2026-03-31' });
    expect(periodLabel(quarter, 'quarter', 'en')).toBe('T1 2026');
    expect(comparisonRange(quarter, 'previous_period', 'quarter')).toEqual({ from: '2025-10-01', to: '2025-12-31' });
    expect(periodRange('year', -1, today)).toEqual({ from: '2025-01-01', to: '2025-12-31' });
  });

  it('keeps a Sunday in the week that began on Monday, and steps whole months', () => {
    const week = periodRange('week', 0, day(2026, 3, 8));
    expect(week).toEqual({ from: '2026-03-02', to: '2026-03-08' });
    expect(periodLabel(week, 'week', 'fr')).toBe('02/03/2026 - 08/03/2026');
    expect(comparisonRange(week, 'previous_period', 'week')).toEqual({ from: '2026-02-23', to: '2026-03-01' });
    // 31 March, one month back: February, not 3 March.
    expect(periodRange('month', -1, day(2026, 3, 31))).toEqual({ from: '2026-02-01', to: '2026-02-28' });
    // A week across the new year.
    expect(periodRange('week', 0, day(2026, 1, 1))).toEqual({ from: '2025-12-29', to: '2026-01-04' });
  });

  it('finds how far back the latest activity lies', () => {
    const today = day(2026, 3, 15);
    const latest = readDay('2025-12-02 10:00:00')!;
    expect(periodsBack('month', today, latest)).toBe(-3);
    expect(periodsBack('quarter', today, latest)).toBe(-1);
    expect(periodsBack('year', today, latest)).toBe(-1);
    expect(periodsBack('week', today, day(2026, 3, 2))).toBe(-1);
  });

  it('gives deltas against a comparison', () => {
    expect(percentDelta(1200, 1000)).toEqual({ value: 0.2, direction: 'up', format: 'percent' });
    expect(percentDelta(1200, 0)).toEqual({ value: 0, direction: 'flat', format: 'percent' });
    expect(percentDelta(1200, null)).toBeUndefined();
  });
});
