import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useMemo } from 'react';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import type { Patient, PatientInput, PatientListItem, TariffOption } from './types';

// Reads and changes of the patient screens, through the query cache.

const useUnlocked = () => useDatabaseLockStore((s) => s.isDatabaseUnlocked);

// The list rows for a search text and the remaining-mutuelle filter: every
// patient while the (trimmed) text is blank, else the core's name search
// with that text. The previous rows stay on screen while a search runs.
export function usePatientList(searchText: string, remainingMutuelle: boolean): { rows: PatientListItem[]; isLoading: boolean } {
  const unlocked = useUnlocked();
  const query = searchText.trim();
  const list = useQuery({
    queryKey: queryKeys.patients.list(query),
    queryFn: () => (query === '' ? patientsApi.getAll() : patientsApi.search(query)),
    enabled: unlocked,
    placeholderData: keepPreviousData,
  });
  const withMutuelle = useRemainingMutuelleList(remainingMutuelle);
  const rows = useMemo(() => {
    let rows = list.data ?? [];
    if (remainingMutuelle) {
      const ids = new Set((withMutuelle.data ?? []).map((row) => row.id));
      rows = withMutuelle.data ? rows.filter((row) => ids.has(row.id)) : [];
    }
    return rows;
  }, [list.data, remainingMutuelle, withMutuelle.data]);
  return { rows, isLoading: list.isLoading || (remainingMutuelle && !withMutuelle.data && withMutuelle.isLoading) };
}

export function useRemainingMutuelleList(enabled = true) {
  const unlocked = useUnlocked();
  return useQuery({
    queryKey: queryKeys.patients.withRemainingMutuelle,
    queryFn: () => patientsApi.getWithRemainingMutuelle(),
    enabled: unlocked && enabled,
  });
}

// Sessions of the yearly allowance still open for one patient (0 when the
// patient has none left or no allowance), as the remaining-mutuelle list
// counts them.
export function useRemainingMutuelle(patientId: string): number {
  const list = useRemainingMutuelleList();
  const row = list.data?.find((r) => String(r.id) === patientId);
  return row?.remaining_sessions ?? 0;
}

export function usePatient(patientId: string | null) {
  const unlocked = useUnlocked();
  return useQuery({
    queryKey: queryKeys.patients.detail(patientId ?? ''),
    queryFn: () => patientsApi.get(patientId!),
    enabled: unlocked && patientId !== null && /^\d+$/.test(patientId),
  });
}

// The patient's sessions, newest first; a failed read counts as none.
export function usePatientTimeline(patientId: string) {
  const unlocked = useUnlocked();
  const query = useQuery({
    queryKey: queryKeys.patients.timeline(patientId),
    queryFn: () => patientsApi.getTimeline(patientId),
    enabled: unlocked && /^\d+$/.test(patientId),
  });
  return { timeline: query.data ?? [], isLoading: query.isLoading };
}

// The tariffs a patient can have by default: active ones that are not for
// cancellations.
export function defaultTariffChoices(tariffs: readonly TariffOption[]): TariffOption[] {
  return tariffs.filter((tariff) => tariff.is_active && !tariff.is_cancellation);
}

export type OnRefused = (error: unknown) => void;

export function usePatientMutations() {
  const client = useQueryClient();
  const invalidate = async () => {
    await Promise.all([
      client.invalidateQueries({ queryKey: queryKeys.patients.all }),
      client.invalidateQueries({ queryKey: queryKeys.activity.all }),
    ]);
  };
  const create = useMutation({ mutationFn: (input: PatientInput) => patientsApi.create({ ...input }) });
  const update = useMutation({
    mutationFn: ({ id, input }: { id: string; input: PatientInput }) => patientsApi.update(id, { ...input }),
  });
  const remove = useMutation({ mutationFn: (id: string) => patientsApi.delete(id) });

  const refused = (error: unknown, onRefused?: OnRefused) => {
    toast.error(t('patients.form.error.save'));
    onRefused?.(error);
  };

  return {
    createPatient: async (input: PatientInput, onRefused?: OnRefused): Promise<Patient | null> => {
      try {
        const patient = await create.mutateAsync(input);
        await invalidate();
        return patient;
      } catch (error) {
        refused(error, onRefused);
        return null;
      }
    },
    updatePatient: async (id: string, input: PatientInput, onRefused?: OnRefused): Promise<Patient | null> => {
      try {
        const patient = await update.mutateAsync({ id, input });
        await invalidate();
        toast.success(t('patients.form.success.update'));
        return patient;
      } catch (error) {
        refused(error, onRefused);
        return null;
      }
    },
    deletePatient: async (id: string): Promise<boolean> => {
      try {
        await remove.mutateAsync(id);
        await invalidate();
        return true;
      } catch (error) {
        refused(error);
        return false;
      }
    },
    isCreating: create.isPending,
    isUpdating: update.isPending,
    isDeleting: remove.isPending,
  };
}
