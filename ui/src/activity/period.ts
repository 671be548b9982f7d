import { formatDateShort, formatMonthYear } from '@/i18n/dates';

// The activity screen's periods: pure date arithmetic on local days.

export type Granularity = 'week' | 'month' | 'quarter' | 'year';
export type ComparisonMode = 'previous_period' | 'previous_year';
export interface DayRange {
  from: string;
  to: string;
}

export const GRANULARITIES: readonly Granularity[] = ['week', 'month', 'quarter', 'year'];

const pad = (n: number) => String(n).padStart(2, '0');
export const dayText = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

export function readDay(text: string | null | undefined): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text ?? '');
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return d.getMonth() === Number(m[2]) - 1 ? d : null;
}

// The same day of the month `months` away, clamped to that month's last day.
function addMonths(day: Date, months: number): Date {
  const first = new Date(day.getFullYear(), day.getMonth() + months, 1);
  const last = new Date(first.getFullYear(), first.getMonth() + 1, 0).getDate();
  return new Date(first.getFullYear(), first.getMonth(), Math.min(day.getDate(), last));
}

function monday(day: Date): Date {
  const since = (day.getDay() + 6) % 7; // 0 on Monday, 6 on Sunday
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() - since);
}

function span(granularity: Granularity, ref: Date): DayRange {
  switch (granularity) {
    case 'week': {
      const start = monday(ref);
      return { from: dayText(start), to: dayText(new Date(start.getFullYear(), start.getMonth(), start.getDate() + 6)) };
    }
    case 'month':
      return {
        from: dayText(new Date(ref.getFullYear(), ref.getMonth(), 1)),
        to: dayText(new Date(ref.getFullYear(), ref.getMonth() + 1, 0)),
      };
    case 'quarter': {
      const q = Math.floor(ref.getMonth() / 3);
      return {
        from: dayText(new Date(ref.getFullYear(), q * 3, 1)),
        to: dayText(new Date(ref.getFullYear(), q * 3 + 3, 0)),
      };
    }
    case 'year':
      return { from: `${ref.getFullYear()}-01-01`, to: `${ref.getFullYear()}-12-31` };
  }
}

export function periodRange(granularity: Granularity, offset: number, today: Date): DayRange {
  let ref: Date;
  if (granularity === 'week') ref = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 7 * offset);
  else if (granularity === 'month') ref = addMonths(today, offset);
  else if (granularity === 'quarter') ref = addMonths(today, 3 * offset);
  else ref = addMonths(today, 12 * offset);
  return span(granularity, ref);
}

export function comparisonRange(range: DayRange, mode: ComparisonMode, granularity: Granularity): DayRange | null {
  const from = readDay(range.from);
  const to = readDay(range.to);
  if (!from || !to) return null;
  if (mode === 'previous_year') {
    return { from: dayText(addMonths(from, -12)), to: dayText(addMonths(to, -12)) };
  }
  switch (granularity) {
    case 'week':
      return span('week', new Date(from.getFullYear(), from.getMonth(), from.getDate() - 7));
    case 'month':
      return span('month', new Date(from.getFullYear(), from.getMonth() - 1, 1));
    case 'quarter':
      return span('quarter', new Date(from.getFullYear(), from.getMonth() - 3, 1));
    case 'year':
      return span('year', new Date(from.getFullYear() - 1, 0, 1));
  }
}

export function periodLabel(range: DayRange, granularity: Granularity, language: string): string {
  const from = readDay(range.from);
  const to = readDay(range.to);
  if (!from || !to) return `${range.from} - ${range.to}`;
  switch (granularity) {
    case 'year':
      return String(from.getFullYear());
    case 'quarter':
      return `T${Math.floor(from.getMonth() / 3) + 1} ${from.getFullYear()}`;
    case 'month':
      return formatMonthYear(from, language);
    case 'week':
      return `${formatDateShort(from, language)} - ${formatDateShort(to, language)}`;
  }
}

// How many periods back the latest activity day lies from today's period.
export function periodsBack(granularity: Granularity, today: Date, latest: Date): number {
  switch (granularity) {
    case 'year':
      return latest.getFullYear() - today.getFullYear();
    case 'quarter':
      return (
        latest.getFullYear() * 4 + Math.floor(latest.getMonth() / 3) - (today.getFullYear() * 4 + Math.floor(today.getMonth() / 3))
      );
    case 'month':
      return latest.getFullYear() * 12 + latest.getMonth() - (today.getFullYear() * 12 + today.getMonth());
    case 'week': {
      const a = monday(latest);
      const b = monday(today);
      return Math.round((a.getTime() - b.getTime()) / (7 * 86_400_000));
    }
  }
}

// The relative change of `current` against `comparison`.
export function percentDelta(
  current: number,
  comparison: number | null | undefined,
): { value: number; direction: 'up' | 'down' | 'flat'; format: 'percent' } | undefined {
  if (comparison === null || comparison === undefined) return undefined;
  if (Math.abs(comparison) < Number.EPSILON) return { value: 0, direction: 'flat', format: 'percent' };
  const value = (current - comparison) / comparison;
  return { value, direction: value > 0 ? 'up' : value < 0 ? 'down' : 'flat', format: 'percent' };
}

// Items grouped by currency, in the order each currency first appears.
export function byCurrency<T extends { currency: string }>(items: readonly T[]): Array<[string, T[]]> {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const list = groups.get(item.currency) ?? [];
    list.push(item);
    groups.set(item.currency, list);
  }
  return [...groups.entries()];
}
