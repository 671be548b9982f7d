// The records the session screens read from the core, as the core sends them.
import type { TariffRow } from '@/api/tariffs';

export type SessionStatus = 'to_do' | 'completed' | 'cancelled' | 'no_show';
export type SessionModality = 'in_person' | 'remote';
export type SessionMotive = 'new_patient' | 'follow_up';
export type PaymentStatus = 'paid' | 'unpaid';

export const SESSION_STATUSES: readonly SessionStatus[] = ['to_do', 'completed', 'cancelled', 'no_show'];
export const SESSION_MODALITIES: readonly SessionModality[] = ['in_person', 'remote'];

// One row of `list_sessions`.
export interface SessionListItem {
  session_id: number;
  patient_id: number;
  patient_display_name: string;
  patient_first_name?: string;
  patient_last_name?: string;
  date_start: string;
  duration_min: number;
  motive: string;
  modality: string;
  status: string;
  payment_status: string;
  billing_status: string | null;
  email_status: string | null;
  email_sent_at: string | null;
  invoice_number: string | null;
  invoice_file_path: string | null;
  tariff_id: number | null;
  tariff_label: string | null;
  tariff_amount?: number | null;
  tariff_amount_minor: number | null;
  billed_amount_minor: number | null;
  currency: string;
  payment_method: string | null;
}

export interface SessionListResponse {
  items: SessionListItem[];
  total: number;
  page: number;
  page_size: number;
}

// `get_session`, `create_session`, `update_session`.
export interface SessionRecord {
  id: number;
  patient_id: number;
  date_start: string;
  duration_min: number;
  modality: string;
  motive: string;
  status: string;
  payment_status: string;
  tariff_id: number | null;
  tariff_amount: number | null;
  tariff_amount_minor: number | null;
  currency: string;
  payment_method: string | null;
}

export interface BulkUpdateResult {
  updated: number;
  skipped: number;
}

// The members of a tariff the session screens use.
export type SessionTariff = Pick<
  TariffRow,
  'id' | 'legacy_id' | 'label' | 'amount' | 'amount_minor' | 'currency' | 'is_active' | 'is_cancellation' | 'is_default'
>;

// The members of a patient record (`get_all_patients`, `get_patient`) the
// session screens use.
export interface PatientSummary {
  id: number;
  first_name: string;
  last_name: string;
  preferred_first_name?: string | null;
  email?: string | null;
  default_tariff_id?: number | null;
  expected_currency?: string | null;
}

// One entry of `get_patient_session_timeline`, newest first.
export interface PatientSessionTimelineEntry {
  session_id: number;
  date_start: string;
  session_type: string;
  status: string | null;
  note_snippet: string | null;
  note_full: string | null;
  modality: string;
  payment_status: string;
  duration_min: number;
}

// The fields of `create_session` (and of `update_session`, with `id`).
export type SessionInput = {
  patient_id: number;
  date_start: string;
  duration_min: number;
  modality: string;
  motive: string;
  status: string;
  payment_status: string;
  tariff_id: number | null;
  payment_method: string | null;
};
