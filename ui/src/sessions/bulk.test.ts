import { describe, expect, it } from 'vitest';
import { translate } from '@/i18n/i18n';
import { tariffRow } from '@/test/rows';
import { bulkResultToast, bulkStatusOptions, bulkStatusToast, compatibleBulkTariffs, tariffForStatusChange } from './bulk';
import type { SessionTariff } from './types';

const tariff = (id: number, changes: Partial<SessionTariff> = {}): SessionTariff => tariffRow({ id, label: `T${id}`, ...changes });

const TARIFFS = [
  tariff(1),
  tariff(2, { is_default: true }),
  tariff(3, { is_active: false }),
  tariff(4, { is_cancellation: true }),
  tariff(5, { is_cancellation: true, is_default: true }),
];

describe('bulk results', () => {
  it.each([
    ['modality', { updated: 3, skipped: 0 }, 'success', '3 séance(s) mise(s) à jour.'],
    ['modality', { updated: 1, skipped: 2 }, 'warning', '1 séance(s) mise(s) à jour, 2 ignorée(s) (séances déjà facturées).'],
    ['tariff', { updated: 1, skipped: 1 }, 'warning', '1 séance(s) mise(s) à jour, 1 ignorée(s) (incompatibilité tarif/statut ou séance payée sans tarif).'],
    ['reset_billing', { updated: 2, skipped: 1 }, 'warning', '2 réinitialisée(s), 1 ignorée(s) (factures émises).'],
    ['reset_billing', { updated: 2, skipped: 0 }, 'success', '2 facturation(s) réinitialisée(s).'],
  ] as const)('%s %j is a %s: %s', (kind, result, tone, text) => {
    const toast = bulkResultToast(kind, result);
    expect(toast.tone).toBe(tone);
    expect(translate('fr', toast.key, toast.values)).toBe(text);
  });

  it('counts the refused status changes', () => {
    const settled: PromiseSettledResult<unknown>[] = [
      { status: 'fulfilled', value: null },
      { status: 'rejected', reason: new Error('no') },
      { status: 'fulfilled', value: null },
    ];
    expect(bulkStatusToast(settled)).toEqual({ tone: 'warning', key: 'sessions.bulk.status.partial', values: { count: 1 } });
    expect(bulkStatusToast(settled.filter((s) => s.status === 'fulfilled'))).toEqual({
      tone: 'success',
      key: 'sessions.bulk.status.success',
      values: { count: 2 },
    });
  });
});

describe('status choices of a selection', () => {
  const now = new Date(2026, 5, 15, 12, 0);
  const past = { date_start: '2026-06-14T10h00', duration_min: 45 };
  const future = { date_start: '2026-06-16T10h00', duration_min: 45 };
  it.each([
    ['nothing', [], ['cancelled']],
    ['past and future', [past, future], ['cancelled']],
    ['future only', [future], ['to_do', 'cancelled']],
    ['past only', [past, past], ['completed', 'cancelled', 'no_show']],
  ])('%s', (_name, items, expected) => {
    expect(bulkStatusOptions(items, now)).toEqual(expected);
  });
});

describe('the tariff of a status change', () => {
  const patients = [
    { id: 1, default_tariff_id: 1 },
    { id: 2, default_tariff_id: 3 },
  ];
  it.each([
    ['no-show takes the default cancellation tariff, not the patient’s', 1, 'no_show', TARIFFS, 5],
    ['completed takes the patient’s active tariff', 1, 'completed', TARIFFS, 1],
    ['an inactive patient tariff gives the practice default', 2, 'completed', TARIFFS, 2],
    ['without a default, the first compatible tariff', 2, 'completed', [tariff(7), tariff(8)], 7],
    ['without any compatible tariff, none', 2, 'cancelled', [tariff(7)], null],
  ])('%s', (_name, patientId, status, tariffs, expected) => {
    expect(tariffForStatusChange({ patient_id: patientId }, status, patients, tariffs)).toBe(expected);
  });
});

describe('tariffs offered to a selection', () => {
  it.each([
    ['all filtered', 'all_filtered', [{ status: 'cancelled' }], [1, 2, 4, 5], false],
    ['nothing on the page', 'explicit', [], [1, 2, 4, 5], false],
    ['cancelled only', 'explicit', [{ status: 'cancelled' }, { status: 'no_show' }], [4, 5], false],
    ['others only', 'explicit', [{ status: 'completed' }], [1, 2], false],
    ['mixed', 'explicit', [{ status: 'cancelled' }, { status: 'completed' }], [1, 2, 4, 5], true],
  ] as const)('%s', (_name, scope, rows, ids, mixed) => {
    const offered = compatibleBulkTariffs(TARIFFS, scope, rows);
    expect(offered.tariffs.map((t) => t.id)).toEqual(ids);
    expect(offered.mixed).toBe(mixed);
  });
});
