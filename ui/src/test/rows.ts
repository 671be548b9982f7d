import type { TariffRow } from '@/api';
import type { PatientListItem } from '@/patients/types';
import type { SessionListItem } from '@/sessions/types';

// Rows as the core lists them, ordinary unless told otherwise, for the
// tests' fake cores and pure functions.

let nextTariffId = 1;

// A fresh id when none is given.
export function tariffRow(overrides: Partial<TariffRow> = {}): TariffRow {
  const id = overrides.id ?? nextTariffId++;
  return {
    id,
    legacy_id: `tariff-${id}`,
    label: 'Séance',
    invoice_label: null,
    amount: 60,
    amount_minor: 6000,
    currency: 'EUR',
    is_active: true,
    is_cancellation: false,
    is_default: false,
    is_used: false,
    created_at: '2026-03-01T10:00:00+00:00',
    ...overrides,
  };
}

export function patientListItem(id: number, first: string, last: string, extra: Partial<PatientListItem> = {}): PatientListItem {
  return {
    id,
    first_name: first,
    last_name: last,
    preferred_first_name: null,
    session_count: 0,
    last_session_date: null,
    remaining_mutuelle: 0,
    has_portal_space: false,
    ...extra,
  };
}

// A completed, unpaid, not yet billed follow-up of patient 1.
export function sessionListItem(id: number, changes: Partial<SessionListItem> = {}): SessionListItem {
  return {
    session_id: id,
    patient_id: 1,
    patient_display_name: 'Alice MARTIN',
    date_start: '2026-03-01T10h00',
    duration_min: 45,
    motive: 'follow_up',
    modality: 'in_person',
    status: 'completed',
    payment_status: 'unpaid',
    billing_status: 'pending',
    email_status: null,
    email_sent_at: null,
    invoice_number: null,
    invoice_file_path: null,
    tariff_id: null,
    tariff_label: null,
    tariff_amount_minor: null,
    billed_amount_minor: null,
    currency: 'EUR',
    payment_method: null,
    ...changes,
  };
}
