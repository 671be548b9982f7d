import { parseDateValue } from '@/i18n/dates';
import type { PatientNameOrder } from '@/i18n/names';
import type { PatientListItem } from './types';

// The list pipeline of the patients screen once the rows have arrived:
// name matching, sorting, paging and the header figures.

export const PAGE_SIZE = 10;

export type SortColumn = 'name' | 'last_session';
export type SortDirection = 'asc' | 'desc';

// Canonical decomposition, combining marks removed, lower case: the normal
// form the core searches names in.
export function normalizeSearch(text: string): string {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

// Whether a patient answers a name search: the query (normalised) occurs in
// the first name, last name or preferred first name, or in "first last" or
// "last first". The core's `search_patients` rule (without its LIKE
// wildcards), which the page's tests answer searches with.
export function matchesPatientSearch(row: PatientListItem, query: string): boolean {
  const q = normalizeSearch(query.trim());
  if (q === '') return true;
  const first = normalizeSearch(row.first_name ?? '');
  const last = normalizeSearch(row.last_name ?? '');
  const preferred = normalizeSearch(row.preferred_first_name ?? '');
  return [first, last, preferred, `${first} ${last}`, `${last} ${first}`].some((text) => text.includes(q));
}

const firstPart = (row: PatientListItem) =>
  row.preferred_first_name != null && row.preferred_first_name !== '' ? row.preferred_first_name : (row.first_name ?? '');

export function sortPatients(
  rows: readonly PatientListItem[],
  column: SortColumn,
  direction: SortDirection,
  order: PatientNameOrder,
  locale: string,
): PatientListItem[] {
  const sign = direction === 'asc' ? 1 : -1;
  if (column === 'last_session') {
    const time = (row: PatientListItem) => parseDateValue(row.last_session_date ?? null)?.getTime() ?? null;
    return [...rows].sort((a, b) => {
      const ta = time(a);
      const tb = time(b);
      if (ta === null && tb === null) return 0;
      // Patients without a session stay at the end whatever the direction.
      if (ta === null) return 1;
      if (tb === null) return -1;
      return sign * (ta - tb);
    });
  }
  const collator = new Intl.Collator(locale, { sensitivity: 'base' });
  return [...rows].sort((a, b) => {
    const keys = (row: PatientListItem) => (order === 'last_first' ? [row.last_name ?? '', firstPart(row)] : [firstPart(row), row.last_name ?? '']);
    const [a1, a2] = keys(a);
    const [b1, b2] = keys(b);
    const result = collator.compare(a1!, b1!) || collator.compare(a2!, b2!) || collator.compare(String(a.id), String(b.id));
    return sign * result;
  });
}

export interface PageSlice<T> {
  rows: T[];
  pageIndex: number;
  pageCount: number;
  from: number;
  to: number;
  total: number;
}

export function pageOf<T>(rows: readonly T[], requestedIndex: number, size = PAGE_SIZE): PageSlice<T> {
  const pageCount = Math.max(1, Math.ceil(rows.length / size));
  const pageIndex = Math.min(Math.max(0, requestedIndex), pageCount - 1);
  const start = pageIndex * size;
  return {
    rows: rows.slice(start, start + size),
    pageIndex,
    pageCount,
    from: rows.length === 0 ? 0 : start + 1,
    to: Math.min(rows.length, start + size),
    total: rows.length,
  };
}

// Patients with at most one session count as new.
export function headerCounts(rows: readonly PatientListItem[]): { total: number; newCount: number } {
  return { total: rows.length, newCount: rows.filter((r) => r.session_count <= 1).length };
}
