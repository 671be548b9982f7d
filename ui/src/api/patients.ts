import type { CreatePatientInput } from './contract.gen';
import { invoke, parseNumericId } from './client';

export const patientsApi = {
  getAll: () => invoke('get_all_patients'),
  search: (query: string) => invoke('search_patients', { query }),
  get: (id: string) => invoke('get_patient', { id: parseNumericId(id) }),
  create: (input: CreatePatientInput) => invoke('create_patient', { input }),
  update: (id: string, fields: CreatePatientInput) =>
    invoke('update_patient', { input: { ...fields, id: parseNumericId(id) } }),
  delete: (id: string) => invoke('delete_patient', { id: parseNumericId(id) }),
  getTimeline: (id: string) => invoke('get_patient_session_timeline', { patientId: parseNumericId(id) }),
  getBillingSummary: (id: string) => invoke('get_patient_billing_summary', { patientId: parseNumericId(id) }),
  getWithRemainingMutuelle: () => invoke('get_patients_with_remaining_mutuelle'),
  sendEmail: (id: string, subject: string, body: string) =>
    invoke('send_patient_email', { patientId: parseNumericId(id), subject, body }),
} as const;
