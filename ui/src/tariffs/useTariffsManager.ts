import { useCallback, useEffect, useRef, useState } from 'react';
import { errorMessageOf, UNKNOWN_ERROR } from '@/api/errors';
import {
  tariffsApi,
  type CreateTariffInput,
  type TariffPriceHistoryEntry,
  type TariffRow,
  type UpdateTariffInput,
} from '@/api/tariffs';
import { localeFor } from '@/i18n/i18n';
import { useDatabaseOpenedOnce } from '@/stores/databaseLock';
import { amountChanged, sortTariffsForSettings } from './model';

export type TariffsStatus = 'loading' | 'error' | 'ready';

export interface TariffsManager {
  tariffs: TariffRow[];
  status: TariffsStatus;
  // The failure's detail ('' when it has none); null while nothing failed.
  loadError: string | null;
  reload: () => Promise<void>;
  createTariff: (input: CreateTariffInput) => Promise<void>;
  // Resolves to the number of open sessions to offer re-pricing for, when
  // the amount changed and some exist.
  updateTariff: (input: UpdateTariffInput) => Promise<{ affectedCount: number } | null>;
  deleteTariff: (id: number) => Promise<void>;
  applyAmountToSessions: (tariffId: number, amount: number) => Promise<void>;
  getPriceHistory: (tariffId: number) => Promise<TariffPriceHistoryEntry[]>;
}

// The list the tariffs screen works on, reloaded after each change (the
// shared query of the other screens hears each change by itself).
export function useTariffsManager(): TariffsManager {
  const [tariffs, setTariffs] = useState<TariffRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const current = useRef<TariffRow[]>([]);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    try {
      const rows = await tariffsApi.listDetailed();
      const sorted = sortTariffsForSettings(Array.isArray(rows) ? rows : [], localeFor());
      current.current = sorted;
      if (mounted.current) setTariffs(sorted);
    } catch (error) {
      // The detail shown under the list's own error text ('' when none).
      const message = error instanceof Error ? error.message : errorMessageOf(error);
      if (mounted.current) setLoadError(message === UNKNOWN_ERROR ? '' : message);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  const opened = useDatabaseOpenedOnce();
  useEffect(() => {
    if (opened) void reload();
  }, [reload, opened]);

  const afterChange = reload;

  const createTariff = useCallback(
    async (input: CreateTariffInput) => {
      await tariffsApi.create(input);
      await afterChange();
    },
    [afterChange],
  );

  const updateTariff = useCallback(
    async (input: UpdateTariffInput) => {
      const previous = current.current.find((row) => row.id === input.id)?.amount;
      await tariffsApi.update(input);
      let offer: { affectedCount: number } | null = null;
      if (amountChanged(previous, input.amount)) {
        const count = await tariffsApi.countAffectedSessions(input.id);
        if (typeof count === 'number' && count > 0) offer = { affectedCount: count };
      }
      await afterChange();
      return offer;
    },
    [afterChange],
  );

  const deleteTariff = useCallback(
    async (id: number) => {
      await tariffsApi.delete(id);
      await afterChange();
    },
    [afterChange],
  );

  const applyAmountToSessions = useCallback(async (tariffId: number, amount: number) => {
    await tariffsApi.applyAmountToSessions(tariffId, amount);
  }, []);

  const getPriceHistory = useCallback((tariffId: number) => tariffsApi.getPriceHistory(tariffId), []);

  return {
    tariffs,
    status: loadError !== null ? 'error' : loading ? 'loading' : 'ready',
    loadError,
    reload,
    createTariff,
    updateTariff,
    deleteTariff,
    applyAmountToSessions,
    getPriceHistory,
  };
}
