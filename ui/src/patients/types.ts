import type { TariffRow } from '@/api/tariffs';

// The records of the patient screens, as the core sends them.

export interface PatientListItem {
  id: number;
  first_name: string;
  last_name: string;
  preferred_first_name?: string | null;
  default_tariff_id?: number | null;
  email?: string | null;
  phone?: string | null;
  created_at?: string;
  session_count: number;
  last_session_date?: string | null;
  remaining_mutuelle: number;
  has_portal_space: boolean;
}

export interface Patient {
  id: number;
  first_name: string;
  last_name: string;
  preferred_first_name?: string | null;
  civility?: string | null;
  sex?: string | null;
  birth_date?: string | null;
  email?: string | null;
  phone?: string | null;
  address_number?: string | null;
  address_type?: string | null;
  address_street?: string | null;
  address_postal_code?: string | null;
  address_city?: string | null;
  address_complement?: string | null;
  notes?: string | null;
  expected_currency?: string | null;
  default_tariff_id?: number | null;
  mutuelle_sessions?: number | null;
}

export interface PatientWithRemainingMutuelle {
  id: number;
  remaining_sessions?: number;
  mutuelle_sessions?: number;
}

export interface PatientSessionTimelineEntry {
  session_id: number;
  date_start: string;
  session_type?: string;
  status?: string | null;
  note_snippet?: string | null;
  note_full?: string | null;
  modality?: string | null;
  payment_status?: string | null;
  duration_min?: number | null;
}

// The members of a tariff that the patient screens read.
export type TariffOption = Pick<TariffRow, 'id' | 'label' | 'amount' | 'is_active' | 'is_cancellation'>;

// What create_patient takes (update_patient: the same plus `id`).
export interface PatientInput {
  first_name: string;
  last_name: string;
  civility: string | null;
  preferred_first_name: string | null;
  default_tariff_id: number | null;
  mutuelle_sessions: number;
  email: string | null;
  phone: string | null;
  sex: string | null;
  birth_date: string | null;
  address_number: string | null;
  address_type: string | null;
  address_street: string | null;
  address_postal_code: string | null;
  address_city: string | null;
  address_complement: string | null;
  notes: string | null;
  expected_currency: string | null;
}
