// The cached reads the session screens share with the rest of the page.
import { useQuery } from '@tanstack/react-query';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { settingsApi } from '@/api/settings';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import type { PatientSummary } from './types';

const NO_PATIENTS: readonly PatientSummary[] = Object.freeze([]);
const NO_METHODS: readonly string[] = Object.freeze([]);

// Every live patient (`get_all_patients`), an empty list until it arrives.
// Asked once: the list is kept until a write to the patients invalidates it.
export function useAllPatients(): { patients: readonly PatientSummary[]; isLoading: boolean } {
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const query = useQuery({
    queryKey: queryKeys.patients.list(),
    queryFn: () => patientsApi.getAll(),
    enabled: unlocked,
    staleTime: Infinity,
  });
  return { patients: query.data ?? NO_PATIENTS, isLoading: query.isLoading };
}

// The practitioner's payment-method labels (`get_payment_methods`).
export function usePaymentMethods(): readonly string[] {
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const query = useQuery({
    queryKey: queryKeys.settings.paymentMethods,
    queryFn: () => settingsApi.getPaymentMethods(),
    enabled: unlocked,
  });
  return query.data ?? NO_METHODS;
}
