import { useCallback, useState } from 'react';

export type PatientNameOrder = 'first_last' | 'last_first';
export const NAME_ORDER_STORAGE_KEY = 'settings.patient_name_display_order';

export function readPatientNameOrder(): PatientNameOrder {
  try {
    return window.localStorage.getItem(NAME_ORDER_STORAGE_KEY) === 'last_first' ? 'last_first' : 'first_last';
  } catch {
    return 'first_last';
  }
}

// The stored order and a setter that stores it and applies it to the caller
// at once; other components read it again when they are next shown.
export function usePatientNameOrder(): [PatientNameOrder, (order: PatientNameOrder) => void] {
  const [order, setOrder] = useState<PatientNameOrder>(readPatientNameOrder);
  const update = useCallback((next: PatientNameOrder) => {
    try {
      window.localStorage.setItem(NAME_ORDER_STORAGE_KEY, next);
    } catch {
      // Storage refused: the order holds for this component only.
    }
    setOrder(next);
  }, []);
  return [order, update];
}

export interface NamedPatient {
  first_name?: string | null;
  last_name?: string | null;
  preferred_first_name?: string | null;
}

export function patientDisplayName(patient: NamedPatient, order: PatientNameOrder = 'first_last'): string {
  const preferred = patient.preferred_first_name ?? '';
  const first = preferred !== '' ? preferred : (patient.first_name ?? '');
  const last = patient.last_name ?? '';
  const parts = order === 'last_first' ? [last, first] : [first, last];
  return parts.filter((p) => p !== '').join(' ');
}
