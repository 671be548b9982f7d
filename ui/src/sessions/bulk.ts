// Rules of the selection and the bulk actions that need no rendering: which
// statuses and tariffs a selection may take, and how a bulk answer is told.
import { hasSessionEnded, isCancellationStatus } from './sessionList';
import type { BulkUpdateResult, PatientSummary, SessionListItem, SessionTariff } from './types';

export type SelectionScope = 'explicit' | 'all_filtered';

// The active tariffs whose cancellation flag is set exactly when the status
// is "cancelled" or "no_show".
export function compatibleTariffs<T extends SessionTariff>(tariffs: readonly T[], status: string): T[] {
  const cancellation = isCancellationStatus(status);
  return tariffs.filter((t) => t.is_active && t.is_cancellation === cancellation);
}

// The statuses a bulk change may set on the selected rows of the page.
export function bulkStatusOptions(items: readonly Pick<SessionListItem, 'date_start' | 'duration_min'>[], now: Date = new Date()): string[] {
  if (items.length === 0) return ['cancelled'];
  const ended = items.map((item) => hasSessionEnded(item.date_start, item.duration_min, now));
  if (ended.every(Boolean)) return ['completed', 'cancelled', 'no_show'];
  if (ended.some(Boolean)) return ['cancelled'];
  return ['to_do', 'cancelled'];
}

// The tariff a row takes when its status changes: the default (else first)
// active cancellation tariff for a cancellation status; otherwise the
// patient's default tariff when it is an active ordinary one, else the
// default (else first) active ordinary tariff. Null when there is none.
export function tariffForStatusChange(
  item: Pick<SessionListItem, 'patient_id'>,
  status: string,
  patients: readonly Pick<PatientSummary, 'id' | 'default_tariff_id'>[],
  tariffs: readonly SessionTariff[],
): number | null {
  const candidates = compatibleTariffs(tariffs, status);
  if (!isCancellationStatus(status)) {
    const patient = patients.find((p) => p.id === item.patient_id);
    const own = candidates.find((t) => t.id === patient?.default_tariff_id);
    if (own) return own.id;
  }
  return (candidates.find((t) => t.is_default) ?? candidates[0])?.id ?? null;
}

// The tariffs the bulk tariff menu offers, and whether the explicit
// selection mixes cancelled or no-show rows with others.
export function compatibleBulkTariffs<T extends SessionTariff>(
  tariffs: readonly T[],
  scope: SelectionScope,
  selectedPageRows: readonly Pick<SessionListItem, 'status'>[],
): { tariffs: T[]; mixed: boolean } {
  const active = tariffs.filter((t) => t.is_active);
  if (scope === 'all_filtered' || selectedPageRows.length === 0) return { tariffs: active, mixed: false };
  const cancellation = selectedPageRows.filter((row) => isCancellationStatus(row.status)).length;
  if (cancellation === selectedPageRows.length) return { tariffs: active.filter((t) => t.is_cancellation), mixed: false };
  if (cancellation === 0) return { tariffs: active.filter((t) => !t.is_cancellation), mixed: false };
  return { tariffs: active, mixed: true };
}

export interface BulkToast {
  tone: 'success' | 'warning';
  key: string;
  values: Record<string, number>;
}

export type BulkKind = 'tariff' | 'modality' | 'reset_billing';

// A bulk answer with skipped sessions is a warning naming both counts;
// otherwise a success naming the sessions changed.
export function bulkResultToast(kind: BulkKind, result: BulkUpdateResult): BulkToast {
  const updated = Number(result?.updated ?? 0);
  const skipped = Number(result?.skipped ?? 0);
  if (skipped > 0) return { tone: 'warning', key: `sessions.bulk.${kind}.partial`, values: { updated, skipped } };
  return { tone: 'success', key: `sessions.bulk.${kind}.success`, values: { count: updated } };
}

// The bulk status change tries every row; the refused ones are counted.
export function bulkStatusToast(outcomes: readonly PromiseSettledResult<unknown>[]): BulkToast {
  const failed = outcomes.filter((o) => o.status === 'rejected').length;
  if (failed > 0) return { tone: 'warning', key: 'sessions.bulk.status.partial', values: { count: failed } };
  return { tone: 'success', key: 'sessions.bulk.status.success', values: { count: outcomes.length } };
}

// How a screen tells the end of a bulk change: the payment change of
// `count` sessions, the core's answer to a tariff, modality or billing
// change, the status change of the selection (`selected` ids, `outcomes` of
// the rows tried), and the dictionary key (or text) of a change that failed
// outright, given the failure and the change's own key.
export interface BulkOutcomeTexts {
  payment: (count: number) => BulkToast;
  result: (kind: BulkKind, result: BulkUpdateResult) => BulkToast;
  status: (outcomes: readonly PromiseSettledResult<unknown>[], selected: number) => BulkToast;
  failure: (error: unknown, changeKey: string) => string;
}

// The sessions list's own words.
export const SESSION_BULK_TEXTS: BulkOutcomeTexts = {
  payment: (count) => ({ tone: 'success', key: 'sessions.bulk.payment.success', values: { count } }),
  result: bulkResultToast,
  status: (outcomes) => bulkStatusToast(outcomes),
  failure: (_error, changeKey) => changeKey,
};
