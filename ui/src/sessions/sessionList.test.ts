import { describe, expect, it, vi } from 'vitest';
import type { SessionListQuery } from '@/api/sessions';
import { cleanSessionsSearch } from '@/app/routeSearch';
import { sessionListItem } from '@/test/rows';
import {
  buildSessionListQuery,
  collectAllFiltered,
  emptySessionFilters,
  filtersFromSearch,
  hasAdvancedFilters,
  hasSessionEnded,
  isSessionInvoiced,
  sessionListSearchParams,
  toSessionListSearch,
} from './sessionList';
import type { SessionListResponse } from './types';

const roundTrip = (address: string) => {
  const entry = cleanSessionsSearch(new URLSearchParams(address));
  const back = toSessionListSearch(filtersFromSearch(entry), entry.sortBy, entry.sortOrder, entry.page);
  return sessionListSearchParams(back).toString();
};

describe('the list state in the address', () => {
  it('comes back from the address exactly as it went in', () => {
    const address =
      'modality=remote&status=completed&paymentStatus=unpaid&billingStatus=pending&emailStatus=not_sent&dateFrom=2026-01-01&dateTo=2026-01-31&search=dupont+%C3%A9&hasMutuelle=no&hasRemainingMutuelleSlots=yes&sortBy=patient&sortOrder=asc&page=3';
    expect(roundTrip(address)).toBe(address);
  });

  it.each([
    ['page=abc', 'sortBy=date&sortOrder=desc&page=1'],
    ['page=0', 'sortBy=date&sortOrder=desc&page=1'],
    ['sortBy=PATIENT&sortOrder=ASC', 'sortBy=date&sortOrder=desc&page=1'],
    ['hasMutuelle=maybe&hasRemainingMutuelleSlots=true', 'sortBy=date&sortOrder=desc&page=1'],
    ['action=create&patientId=12&modality=in_person', 'modality=in_person&sortBy=date&sortOrder=desc&page=1'],
  ])('cleans %j into %j (the start action does not stay)', (address, expected) => {
    expect(roundTrip(address)).toBe(expected);
  });

  it('unfolds the advanced filters for any filter but a modality alone', () => {
    expect(hasAdvancedFilters({ ...emptySessionFilters, modality: 'remote' })).toBe(false);
    expect(hasAdvancedFilters({ ...emptySessionFilters, search: 'x' })).toBe(true);
    expect(hasAdvancedFilters({ ...emptySessionFilters, hasRemainingMutuelleSlots: 'yes' })).toBe(true);
  });
});

describe('the list query', () => {
  const base = { debouncedSearch: '', sortBy: 'date' as const, sortOrder: 'desc' as const, page: 2, pageSize: 10 };

  it('sends every filter in the core form', () => {
    const query = buildSessionListQuery({
      ...base,
      debouncedSearch: '  50%  ',
      filters: {
        ...emptySessionFilters,
        modality: 'remote',
        paymentStatus: 'unpaid',
        dateFrom: '2026-03-01',
        dateTo: '2026-03-31',
        hasMutuelle: 'yes',
        hasRemainingMutuelleSlots: 'yes',
      },
      fixedPatientId: '7',
    });
    expect(query).toEqual({
      page: 2,
      page_size: 10,
      sort_by: 'date',
      sort_order: 'desc',
      modality: 'remote',
      status: null,
      payment_status: 'unpaid',
      billing_status: null,
      email_status: null,
      date_from: '2026-03-01T00:00:00.000Z',
      date_to: '2026-03-31T23:59:59.999Z',
      search: '50%',
      has_mutuelle: 'yes',
      has_remaining_mutuelle_slots: true,
      patient_id: 7,
    });
  });

  it('sends the fixed billing status over the filter and nothing for unset filters', () => {
    const query = buildSessionListQuery({ ...base, filters: { ...emptySessionFilters, billingStatus: 'paid' }, fixedBillingStatus: 'pending' });
    expect(query.billing_status).toBe('pending');
    expect(query.has_mutuelle).toBeNull();
    expect(query.has_remaining_mutuelle_slots).toBeNull();
    expect(query.search).toBeNull();
    expect(query.patient_id).toBeNull();
  });
});

const row = (id: number) => sessionListItem(id, { patient_display_name: 'A B' });

describe('every session of the filters', () => {
  it('reads 250 sessions in three pages of 100 and leaves out the excluded ones', async () => {
    const all = Array.from({ length: 250 }, (_, i) => row(i + 1));
    const fetchPage = vi.fn(async (q: SessionListQuery): Promise<SessionListResponse> => {
      const start = ((q.page ?? 1) - 1) * (q.page_size ?? 10);
      return { items: all.slice(start, start + (q.page_size ?? 10)), total: 250, page: q.page ?? 1, page_size: q.page_size ?? 10 };
    });
    const { ids } = await collectAllFiltered({ modality: 'remote', page: 4, page_size: 10 }, fetchPage, new Set([3, 200]));
    expect(ids).toHaveLength(248);
    expect(ids).not.toContain(3);
    expect(ids).not.toContain(200);
    expect(fetchPage.mock.calls.map(([q]) => [q.page, q.page_size, q.modality])).toEqual([
      [1, 100, 'remote'],
      [2, 100, 'remote'],
      [3, 100, 'remote'],
    ]);
  });

  it('stops at a short page even when the total promised more', async () => {
    const fetchPage = vi.fn(async () => ({ items: [row(1)], total: 5, page: 1, page_size: 100 }));
    fetchPage.mockResolvedValueOnce({ items: [row(1)], total: 5, page: 1, page_size: 100 });
    fetchPage.mockResolvedValueOnce({ items: [], total: 5, page: 2, page_size: 100 });
    expect((await collectAllFiltered({}, fetchPage)).ids).toEqual([1]);
  });
});

describe('row facts', () => {
  it.each([
    [{ billing_status: 'invoiced', invoice_number: null, invoice_file_path: null }, true],
    [{ billing_status: 'paid', invoice_number: null, invoice_file_path: null }, true],
    [{ billing_status: 'pending', invoice_number: 'F-2026-001', invoice_file_path: null }, true],
    [{ billing_status: null, invoice_number: ' ', invoice_file_path: '/x.pdf' }, true],
    [{ billing_status: 'pending', invoice_number: '', invoice_file_path: null }, false],
  ])('invoiced(%j) is %s', (facts, expected) => {
    expect(isSessionInvoiced(facts)).toBe(expected);
  });

  it('ends a session at its start plus its duration, local time', () => {
    const now = new Date(2026, 2, 1, 10, 45);
    expect(hasSessionEnded('2026-03-01T10h00', 45, now)).toBe(true);
    expect(hasSessionEnded('2026-03-01T10h01', 45, now)).toBe(false);
    expect(hasSessionEnded('2026-03-01T10h00', 0, now)).toBe(false);
    expect(hasSessionEnded('not a date', 45, now)).toBe(false);
  });
});
