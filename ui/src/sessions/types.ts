// The records the session screens read from the core, as the core's contract
// names them.
import type * as Contract from '@/api/contract.gen';
import type { Requiring, WithOptional } from '@/api/records';
import type { TariffRow } from '@/api/tariffs';

export type SessionStatus = 'to_do' | 'completed' | 'cancelled' | 'no_show';
export type SessionModality = 'in_person' | 'remote';
export type SessionMotive = 'new_patient' | 'follow_up';
export type PaymentStatus = 'paid' | 'unpaid';

export const SESSION_STATUSES: readonly SessionStatus[] = ['to_do', 'completed', 'cancelled', 'no_show'];
export const SESSION_MODALITIES: readonly SessionModality[] = ['in_person', 'remote'];

// One row of `list_sessions` (the name columns and the major-unit amount are
// not read by the screens), and the page of them.
export type SessionListItem = WithOptional<
  Contract.SessionListItem,
  'patient_first_name' | 'patient_last_name' | 'tariff_amount'
>;
export type SessionListResponse = Omit<Contract.SessionListResponse, 'items'> & { items: SessionListItem[] };

// `get_session`, `create_session`, `update_session`.
export type SessionRecord = Contract.Session;

export type BulkUpdateResult = Contract.BulkUpdateResult;

// The members of a tariff the session screens use.
export type SessionTariff = Pick<
  TariffRow,
  'id' | 'legacy_id' | 'label' | 'amount' | 'amount_minor' | 'currency' | 'is_active' | 'is_cancellation' | 'is_default'
>;

// The members of a patient record (`get_all_patients`, `get_patient`) the
// session screens use.
export type PatientSummary = Requiring<
  Pick<Contract.Patient, 'id' | 'first_name' | 'last_name' | 'preferred_first_name' | 'email' | 'default_tariff_id' | 'expected_currency'>,
  'id' | 'first_name' | 'last_name'
>;

// One entry of `get_patient_session_timeline`, newest first.
export type PatientSessionTimelineEntry = Contract.PatientSessionTimelineEntry;

// The fields of `create_session` (and of `update_session`, with `id`), all
// of them given.
export type SessionInput = Required<Contract.CreateSessionInput>;
