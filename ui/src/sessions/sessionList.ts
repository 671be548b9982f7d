// The rules of the session list that need no rendering: the filter state and
// its round trip through the address, the query sent to the core, and the
// per-row facts (invoiced, ended, tone of the status).
import type { SessionListQuery } from '@/api/sessions';
import { cleanSessionListSearch, type SessionListSearch } from '@/app/routeSearch';
import { parseDateValue } from '@/i18n/dates';
import type { StatusTone } from '@/components/ui';
import type { SessionListItem, SessionListResponse } from './types';

export type { SessionListSearch } from '@/app/routeSearch';

export type SortBy = 'date' | 'patient';
export type SortOrder = 'asc' | 'desc';

// Ten text fields named after the address parameters; empty when unset.
export interface SessionFilterState {
  modality: string;
  status: string;
  paymentStatus: string;
  billingStatus: string;
  emailStatus: string;
  dateFrom: string;
  dateTo: string;
  search: string;
  hasMutuelle: string;
  hasRemainingMutuelleSlots: string;
}

export const FILTER_FIELDS = [
  'modality',
  'status',
  'paymentStatus',
  'billingStatus',
  'emailStatus',
  'dateFrom',
  'dateTo',
  'search',
  'hasMutuelle',
  'hasRemainingMutuelleSlots',
] as const satisfies readonly (keyof SessionFilterState)[];

export const emptySessionFilters: Readonly<SessionFilterState> = Object.freeze({
  modality: '',
  status: '',
  paymentStatus: '',
  billingStatus: '',
  emailStatus: '',
  dateFrom: '',
  dateTo: '',
  search: '',
  hasMutuelle: '',
  hasRemainingMutuelleSlots: '',
});

// The thirteen list parameters at their defaults (what other screens pass
// when they open the list or a session profile).
export const defaultSessionListSearch: Readonly<SessionListSearch> = Object.freeze(cleanSessionListSearch({}));

export const SESSION_LIST_PAGE_SIZE = 10;
// `list_sessions` gives at most this many rows a page.
export const MAX_PAGE_SIZE = 100;

export function filtersFromSearch(search: SessionListSearch): SessionFilterState {
  const filters = { ...emptySessionFilters };
  for (const field of FILTER_FIELDS) filters[field] = search[field];
  return filters;
}

// Whether the list is narrowed at all (a search counts once it is sent).
export function hasAnyFilter(filters: Pick<SessionFilterState, keyof SessionFilterState>): boolean {
  return FILTER_FIELDS.some((field) => filters[field].trim() !== '');
}

// Every filter but the modality unfolds the advanced filters at entry.
export function hasAdvancedFilters(search: Pick<SessionFilterState, keyof SessionFilterState>): boolean {
  return FILTER_FIELDS.some((field) => field !== 'modality' && search[field] !== '');
}

// The list state as address parameters (cleaned as the route cleans them).
export function toSessionListSearch(
  filters: SessionFilterState,
  sortBy: SortBy,
  sortOrder: SortOrder,
  page: number,
): SessionListSearch {
  return cleanSessionListSearch({ ...filters, sortBy, sortOrder, page: String(page) });
}

// The address form of the list state: the sort and page always, the filters
// only when set (an absent parameter reads back as empty).
export function sessionListSearchParams(search: SessionListSearch): URLSearchParams {
  const params = new URLSearchParams();
  for (const field of FILTER_FIELDS) {
    if (search[field] !== '') params.set(field, search[field]);
  }
  params.set('sortBy', search.sortBy);
  params.set('sortOrder', search.sortOrder);
  params.set('page', String(search.page));
  return params;
}

const orNull = (text: string): string | null => (text.trim() === '' ? null : text.trim());

export interface ListQueryState {
  filters: SessionFilterState;
  debouncedSearch: string;
  sortBy: SortBy;
  sortOrder: SortOrder;
  page: number;
  pageSize: number;
  fixedBillingStatus?: string | null;
  fixedPatientId?: string | number | null;
}

// What `list_sessions` receives for a state of the list.
export function buildSessionListQuery(state: ListQueryState): SessionListQuery {
  const { filters } = state;
  const mutuelle = filters.hasMutuelle;
  const patientId = state.fixedPatientId == null || state.fixedPatientId === '' ? null : Number(state.fixedPatientId);
  return {
    page: state.page,
    page_size: state.pageSize,
    sort_by: state.sortBy,
    sort_order: state.sortOrder,
    modality: orNull(filters.modality),
    status: orNull(filters.status),
    payment_status: orNull(filters.paymentStatus),
    billing_status: state.fixedBillingStatus ? state.fixedBillingStatus : orNull(filters.billingStatus),
    email_status: orNull(filters.emailStatus),
    date_from: filters.dateFrom ? `${filters.dateFrom}T00:00:00.000Z` : null,
    date_to: filters.dateTo ? `${filters.dateTo}T23:59:59.999Z` : null,
    search: orNull(state.debouncedSearch),
    has_mutuelle: mutuelle === 'yes' || mutuelle === 'no' ? mutuelle : null,
    has_remaining_mutuelle_slots: filters.hasRemainingMutuelleSlots === 'yes' ? true : null,
    patient_id: patientId !== null && Number.isFinite(patientId) ? patientId : null,
  };
}

export function totalPagesOf(total: number, pageSize: number): number {
  return pageSize > 0 ? Math.ceil(total / pageSize) : 0;
}

// Every id matching `query`, in list order, less `excluded`: read page after
// page at the largest page size until `total` rows are in (or a page comes
// back short). The rows come back too, for callers that need them.
export async function collectAllFiltered(
  query: SessionListQuery,
  fetchPage: (query: SessionListQuery) => Promise<SessionListResponse>,
  excluded: ReadonlySet<number> = new Set(),
): Promise<{ ids: number[]; rows: SessionListItem[] }> {
  const rows: SessionListItem[] = [];
  for (let page = 1; ; page += 1) {
    const answer = await fetchPage({ ...query, page, page_size: MAX_PAGE_SIZE });
    rows.push(...answer.items);
    if (answer.items.length === 0 || rows.length >= answer.total) break;
  }
  const kept = rows.filter((row) => !excluded.has(row.session_id));
  return { ids: kept.map((row) => row.session_id), rows: kept };
}

type InvoiceFacts = Pick<SessionListItem, 'billing_status' | 'invoice_number' | 'invoice_file_path'>;

// An invoiced session cannot be edited, deleted, toggled or re-tariffed.
export function isSessionInvoiced(row: InvoiceFacts): boolean {
  if (row.billing_status === 'invoiced' || row.billing_status === 'paid') return true;
  return (row.invoice_number ?? '').trim() !== '' || (row.invoice_file_path ?? '').trim() !== '';
}

// Whether `now` is at or after the start plus the duration. The start is the
// session time text read as local time; an unreadable start or a duration of
// 0 or less counts as not ended.
export function hasSessionEnded(dateStart: string, durationMin: number | string, now: Date = new Date()): boolean {
  const start = parseDateValue(dateStart.replace(/^(\d{4}-\d{2}-\d{2}T\d{2})h(\d{2})$/, '$1:$2'));
  const minutes = Number(durationMin);
  if (!start || !Number.isFinite(minutes) || minutes <= 0) return false;
  return now.getTime() >= start.getTime() + minutes * 60_000;
}

const STATUS_TONES: Record<string, StatusTone> = {
  to_do: 'info',
  completed: 'success',
  cancelled: 'danger',
  no_show: 'warning',
};

export function sessionStatusTone(status: string): StatusTone {
  return STATUS_TONES[status] ?? 'neutral';
}

export const isCancellationStatus = (status: string) => status === 'cancelled' || status === 'no_show';
