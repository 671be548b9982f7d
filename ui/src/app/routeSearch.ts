// Cleaning of each route's search parameters, as read from the address.

export type SearchInput = URLSearchParams | Record<string, unknown>;

function read(input: SearchInput, name: string): unknown {
  return input instanceof URLSearchParams ? (input.get(name) ?? undefined) : input[name];
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export interface SessionListSearch {
  modality: string;
  status: string;
  paymentStatus: string;
  billingStatus: string;
  emailStatus: string;
  dateFrom: string;
  dateTo: string;
  search: string;
  hasMutuelle: '' | 'yes' | 'no';
  hasRemainingMutuelleSlots: '' | 'yes';
  sortBy: 'patient' | 'date';
  sortOrder: 'asc' | 'desc';
  page: number;
}

export interface SessionsSearch extends SessionListSearch {
  action?: 'create' | 'import';
  patientId?: string;
}

// The list state shared by "/sessions" and "/sessions/$id".
export function cleanSessionListSearch(input: SearchInput): SessionListSearch {
  const hasMutuelle = read(input, 'hasMutuelle');
  const page = Number(read(input, 'page'));
  return {
    modality: text(read(input, 'modality')),
    status: text(read(input, 'status')),
    paymentStatus: text(read(input, 'paymentStatus')),
    billingStatus: text(read(input, 'billingStatus')),
    emailStatus: text(read(input, 'emailStatus')),
    dateFrom: text(read(input, 'dateFrom')),
    dateTo: text(read(input, 'dateTo')),
    search: text(read(input, 'search')),
    hasMutuelle: hasMutuelle === 'yes' || hasMutuelle === 'no' ? hasMutuelle : '',
    hasRemainingMutuelleSlots: read(input, 'hasRemainingMutuelleSlots') === 'yes' ? 'yes' : '',
    sortBy: read(input, 'sortBy') === 'patient' ? 'patient' : 'date',
    sortOrder: read(input, 'sortOrder') === 'asc' ? 'asc' : 'desc',
    page: Number.isFinite(page) && page > 0 ? page : 1,
  };
}

export function cleanSessionsSearch(input: SearchInput): SessionsSearch {
  const cleaned: SessionsSearch = cleanSessionListSearch(input);
  const action = read(input, 'action');
  if (action === 'create' || action === 'import') cleaned.action = action;
  const patientId = read(input, 'patientId');
  if (typeof patientId === 'string') cleaned.patientId = patientId;
  return cleaned;
}

export const SETTINGS_TABS = ['general', 'security', 'privacy', 'billing', 'smtp', 'email_templates', 'tariffs', 'backup'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export function cleanSettingsSearch(input: SearchInput): { tab?: SettingsTab } {
  const tab = read(input, 'tab');
  return (SETTINGS_TABS as readonly unknown[]).includes(tab) ? { tab: tab as SettingsTab } : {};
}

export interface AgendaSearchParams {
  view: 'day' | 'week' | 'month';
  showCancelled: boolean;
}

// From the address a boolean arrives as the text "true"; an object given by
// the page itself may carry the boolean.
export function cleanAgendaSearch(input: SearchInput): AgendaSearchParams {
  const view = read(input, 'view');
  const showCancelled = read(input, 'showCancelled');
  return {
    view: view === 'day' || view === 'week' || view === 'month' ? view : 'week',
    showCancelled: showCancelled === true || showCancelled === 'true',
  };
}

export function cleanPatientNotesSearch(input: SearchInput): { sessionId?: string } {
  const sessionId = read(input, 'sessionId');
  return typeof sessionId === 'string' ? { sessionId } : {};
}
