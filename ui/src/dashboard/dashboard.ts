import type { DashboardStats, InvoiceSettings, TariffRow } from '@/api/contract.gen';
import { cleanSessionListSearch, type SessionListSearch } from '@/app/routeSearch';

// What the dashboard derives from the core's answers.

export const EMPTY_DASHBOARD_STATS: DashboardStats = {
  total_patients: 0,
  sessions_this_week: 0,
  unpaid_sessions: 0,
  indexing_ready: false,
  embeddings_ready: false,
};

// "Bonjour" with the practitioner's name when any part of it is known.
export function greetingName(first: string | null | undefined, last: string | null | undefined): string | null {
  const name = [first, last]
    .map((part) => (part ?? '').trim())
    .filter((part) => part !== '')
    .join(' ');
  return name === '' ? null : name;
}

export interface ReadinessStep {
  key: 'tariff' | 'identity' | 'smtp';
  tab: 'tariffs' | 'billing' | 'smtp';
  done: boolean;
}

const filled = (text: string | null | undefined) => (text ?? '').trim() !== '';

export function billingReadinessSteps(tariffs: readonly TariffRow[], settings: InvoiceSettings | null): ReadinessStep[] {
  return [
    { key: 'tariff', tab: 'tariffs', done: tariffs.some((tariff) => tariff.is_active && !tariff.is_cancellation) },
    { key: 'identity', tab: 'billing', done: filled(settings?.display_name) },
    {
      key: 'smtp',
      tab: 'smtp',
      done: filled(settings?.smtp_host) && filled(settings?.smtp_username) && filled(settings?.smtp_from_email),
    },
  ];
}

// The sessions list at its default search, with some filters set.
export function sessionListHref(overrides: Partial<SessionListSearch> = {}): string {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(cleanSessionListSearch({ ...overrides }))) {
    if (value !== '') params.set(name, String(value));
  }
  return `/sessions?${params.toString()}`;
}

// Today's local day as YYYY-MM-DD.
export function localDay(date: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}
