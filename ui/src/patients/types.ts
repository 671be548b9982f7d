// The records of the patient screens, as the core's contract names them;
// the screens require only the members they cannot do without.
import type * as Contract from '@/api/contract.gen';
import type { Requiring } from '@/api/records';
import type { TariffRow } from '@/api/tariffs';

export type PatientListItem = Requiring<
  Contract.PatientListItem,
  'id' | 'first_name' | 'last_name' | 'session_count' | 'remaining_mutuelle' | 'has_portal_space'
>;
export type Patient = Requiring<Contract.Patient, 'id' | 'first_name' | 'last_name'>;
export type PatientWithRemainingMutuelle = Requiring<Contract.PatientWithRemainingMutuelle, 'id'>;
export type PatientSessionTimelineEntry = Requiring<Contract.PatientSessionTimelineEntry, 'session_id' | 'date_start'>;

// The members of a tariff that the patient screens read.
export type TariffOption = Pick<TariffRow, 'id' | 'label' | 'amount' | 'is_active' | 'is_cancellation'>;

// What create_patient takes (update_patient: the same plus `id`), all of it
// given.
export type PatientInput = Required<Contract.CreatePatientInput>;
