import { cleanSessionListSearch } from '@/app/routeSearch';
import { parseDateValue } from '@/i18n/dates';
import type { StatusTone } from '@/components/ui';
import type { PatientSessionTimelineEntry } from './types';

// What the patient record derives from the patient's sessions, and where it
// leads to on the sessions side.

const DAY_MS = 86_400_000;

// The average number of days between sessions (newest first in the
// timeline), or null with fewer than two sessions or unreadable dates.
export function averageSessionInterval(timeline: readonly PatientSessionTimelineEntry[]): number | null {
  if (timeline.length < 2) return null;
  const newest = parseDateValue(timeline[0]!.date_start);
  const oldest = parseDateValue(timeline[timeline.length - 1]!.date_start);
  if (!newest || !oldest || newest.getTime() <= oldest.getTime()) return null;
  return Math.round((newest.getTime() - oldest.getTime()) / DAY_MS / (timeline.length - 1));
}

export const SESSION_STATUSES = ['completed', 'cancelled', 'no_show', 'to_do'] as const;
const STATUS_TONES: Record<(typeof SESSION_STATUSES)[number], StatusTone> = {
  completed: 'success',
  cancelled: 'neutral',
  no_show: 'danger',
  to_do: 'info',
};

// An absent or unknown status shows as a session still to come.
export function statusOf(entry: PatientSessionTimelineEntry): { key: string; tone: StatusTone } {
  const status = (SESSION_STATUSES as readonly string[]).includes(entry.status ?? '') ? (entry.status as (typeof SESSION_STATUSES)[number]) : 'to_do';
  return { key: `patients.overview.status.${status}`, tone: STATUS_TONES[status] };
}

// The sessions list's own search, at its defaults, as address parameters.
function defaultListParams(): URLSearchParams {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(cleanSessionListSearch({}))) {
    if (value !== '') params.set(name, String(value));
  }
  return params;
}

// The sessions screen asked to open its creation dialog for this patient.
export function newSessionHref(patientId: string): string {
  const params = defaultListParams();
  params.set('action', 'create');
  params.set('patientId', patientId);
  return `/sessions?${params.toString()}`;
}

export function sessionProfileHref(sessionId: number | string): string {
  return `/sessions/${sessionId}?${defaultListParams().toString()}`;
}
