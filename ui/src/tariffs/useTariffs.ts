import { useQuery } from '@tanstack/react-query';
import { queryKeys } from '@/api/queryClient';
import { tariffsApi, type TariffRow } from '@/api/tariffs';
import { useDatabaseLockStore } from '@/stores/databaseLock';

const NO_TARIFFS: readonly TariffRow[] = Object.freeze([]);

// The shared tariffs query of every screen that offers tariffs (sessions,
// session form, agenda, imports): the rows in the core's order, an empty
// list until they arrive. Read again after every change of a tariff,
// whoever made it (api/commandEffects.ts).
export function useTariffs(): { tariffs: readonly TariffRow[]; isLoading: boolean; isError: boolean } {
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const query = useQuery({ queryKey: queryKeys.tariffs.all, queryFn: tariffsApi.list, enabled: unlocked });
  return { tariffs: query.data ?? NO_TARIFFS, isLoading: query.isLoading, isError: query.isError };
}
