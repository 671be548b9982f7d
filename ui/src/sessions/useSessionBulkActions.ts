import { useCallback, useMemo, useRef, useState } from 'react';
import { asOneBatch } from '@/api/client';
import { sessionsApi } from '@/api/sessions';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import { SESSION_BULK_TEXTS, tariffForStatusChange, type BulkOutcomeTexts, type BulkToast, type SelectionScope } from './bulk';
import { isSessionInvoiced } from './sessionList';
import type { PatientSummary, SessionInput, SessionListItem, SessionTariff } from './types';

export interface UseSessionBulkActionsOptions {
  selectedSessions: ReadonlySet<number>;
  excludedSessions: ReadonlySet<number>;
  selectionScope: SelectionScope;
  resolveAllFilteredIds: (excluded: ReadonlySet<number>) => Promise<number[]>;
  listItems: readonly SessionListItem[];
  patients: readonly PatientSummary[];
  tariffs: readonly SessionTariff[];
  onSelectionCleared: () => void;
  // The screen's words for the end of a change (the sessions list's unless given).
  outcomeTexts?: BulkOutcomeTexts;
}

function showToast({ tone, key, values }: BulkToast): void {
  if (tone === 'warning') toast.warning(t(key, values));
  else toast.success(t(key, values));
}

// The full input of `update_session` for a list row, with some fields changed.
export function rowUpdateInput(row: SessionListItem, changes: Partial<SessionInput> = {}): SessionInput & { id: number } {
  return {
    id: row.session_id,
    patient_id: row.patient_id,
    date_start: row.date_start,
    duration_min: row.duration_min,
    modality: row.modality,
    motive: row.motive,
    status: row.status,
    payment_status: row.payment_status,
    tariff_id: row.tariff_id,
    payment_method: row.payment_method ?? null,
    ...changes,
  };
}

// The bulk changes of a selection and the inline changes of one row. What
// a success changes is read again by itself (api/commandEffects.ts); every
// failure ends in its toast and changes nothing locally.
export function useSessionBulkActions(options: UseSessionBulkActionsOptions) {
  const [bulkUpdating, setBulkUpdating] = useState(false);
  const [modalityInProgressIds, setModalityInProgress] = useState<ReadonlySet<number>>(() => new Set());
  const running = useRef(new Set<number>());
  const latest = useRef(options);
  latest.current = options;
  const texts = useCallback(() => latest.current.outcomeTexts ?? SESSION_BULK_TEXTS, []);

  const targetIds = useCallback(async (): Promise<string[]> => {
    const { selectionScope, selectedSessions, excludedSessions, resolveAllFilteredIds } = latest.current;
    const ids = selectionScope === 'all_filtered' ? await resolveAllFilteredIds(excludedSessions) : [...selectedSessions];
    return ids.map(String);
  }, []);

  // Runs one bulk change on the targets; an empty target list ends silently.
  const runBulk = useCallback(
    async (send: (ids: string[]) => Promise<BulkToast>, errorKey: string) => {
      setBulkUpdating(true);
      try {
        const ids = await targetIds();
        if (ids.length === 0) return;
        const outcome = await send(ids);
        latest.current.onSelectionCleared();
        showToast(outcome);
      } catch (error) {
        toast.error(t(texts().failure(error, errorKey)));
      } finally {
        setBulkUpdating(false);
      }
    },
    [targetIds, texts],
  );

  const updateSelectedPayments = useCallback(
    (status: 'paid' | 'unpaid') =>
      runBulk(async (ids) => {
        await sessionsApi.updatePaymentStatus(ids, status);
        return texts().payment(ids.length);
      }, 'sessions.payment.update_error'),
    [runBulk, texts],
  );

  const updateSelectedTariff = useCallback(
    (tariffId: number) =>
      runBulk(
        async (ids) => texts().result('tariff', await sessionsApi.bulkUpdateTariff(ids, String(tariffId))),
        'sessions.tariff.update_error',
      ),
    [runBulk, texts],
  );

  const updateSelectedModality = useCallback(
    (modality: string) =>
      runBulk(
        async (ids) => texts().result('modality', await sessionsApi.bulkUpdateModality(ids, modality)),
        'sessions.modality.update_error',
      ),
    [runBulk, texts],
  );

  const resetSelectedBilling = useCallback(
    () =>
      runBulk(
        async (ids) => texts().result('reset_billing', await sessionsApi.bulkResetBilling(ids)),
        'sessions.actions.reset_billing_error',
      ),
    [runBulk, texts],
  );

  // Explicit scope only: every selected row of the page gets the status and
  // the tariff that fits it; all are tried, the refused ones counted.
  const updateSelectedStatus = useCallback(
    async (status: string) => {
      const { listItems, selectedSessions, patients, tariffs } = latest.current;
      const rows = listItems.filter((row) => selectedSessions.has(row.session_id));
      if (rows.length === 0) return;
      setBulkUpdating(true);
      try {
        const outcomes = await asOneBatch(() =>
          Promise.allSettled(
            rows.map((row) =>
              sessionsApi.update(rowUpdateInput(row, { status, tariff_id: tariffForStatusChange(row, status, patients, tariffs) })),
            ),
          ),
        );
        latest.current.onSelectionCleared();
        showToast(texts().status(outcomes, selectedSessions.size));
      } finally {
        setBulkUpdating(false);
      }
    },
    [texts],
  );

  const handleInlinePaymentChange = useCallback(
    async (row: SessionListItem, status: string) => {
      if (status === 'paid' && !row.tariff_label) {
        toast.error(t('sessions.form.validation.paid_requires_tariff'));
        return;
      }
      try {
        await sessionsApi.updatePaymentStatus([String(row.session_id)], status);
      } catch {
        toast.error(t('sessions.payment.update_error'));
      }
    },
    [],
  );

  const handleInlineModalityToggle = useCallback(
    async (row: SessionListItem) => {
      if (isSessionInvoiced(row) || running.current.has(row.session_id)) return;
      const id = row.session_id;
      running.current.add(id);
      setModalityInProgress(new Set(running.current));
      const next = row.modality === 'remote' ? 'in_person' : 'remote';
      try {
        await sessionsApi.update(rowUpdateInput(row, { modality: next }));
        toast.success(t('sessions.modality.toggle_success'), {
          action: {
            label: t('common.undo'),
            onClick: () => {
              sessionsApi
                .update(rowUpdateInput(row))
                .then(() => toast.success(t('sessions.modality.reverted')))
                .catch(() => toast.error(t('sessions.modality.update_error')));
            },
          },
        });
      } catch {
        toast.error(t('sessions.modality.update_error'));
      } finally {
        running.current.delete(id);
        setModalityInProgress(new Set(running.current));
      }
    },
    [],
  );

  const handleInlineTariffChange = useCallback(
    async (row: SessionListItem, tariffId: string) => {
      if (tariffId === '' && row.payment_status === 'paid') {
        toast.error(t('sessions.form.validation.paid_requires_tariff'));
        return;
      }
      try {
        await sessionsApi.update(rowUpdateInput(row, { tariff_id: tariffId === '' ? null : Number(tariffId) }));
      } catch {
        toast.error(t('sessions.tariff.update_error'));
      }
    },
    [],
  );

  return useMemo(
    () => ({
      bulkUpdating,
      modalityInProgressIds,
      updateSelectedPayments,
      updateSelectedTariff,
      updateSelectedModality,
      updateSelectedStatus,
      resetSelectedBilling,
      handleInlinePaymentChange,
      handleInlineModalityToggle,
      handleInlineTariffChange,
    }),
    [
      bulkUpdating,
      modalityInProgressIds,
      updateSelectedPayments,
      updateSelectedTariff,
      updateSelectedModality,
      updateSelectedStatus,
      resetSelectedBilling,
      handleInlinePaymentChange,
      handleInlineModalityToggle,
      handleInlineTariffChange,
    ],
  );
}

export type SessionBulkActions = ReturnType<typeof useSessionBulkActions>;
