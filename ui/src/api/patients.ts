import { invokeCommand, parseNumericId } from './client';

// Result types belong to the patient screens; callers name them.
export const patientsApi = {
  getAll: <T = unknown>() => invokeCommand<T>('get_all_patients'),
  search: <T = unknown>(query: string) => invokeCommand<T>('search_patients', { query }),
  get: <T = unknown>(id: string) => invokeCommand<T>('get_patient', { id: parseNumericId(id) }),
  create: <T = unknown>(input: Record<string, unknown>) => invokeCommand<T>('create_patient', { input }),
  update: <T = unknown>(id: string, fields: Record<string, unknown>) =>
    invokeCommand<T>('update_patient', { input: { ...fields, id: parseNumericId(id) } }),
  delete: (id: string) => invokeCommand<void>('delete_patient', { id: parseNumericId(id) }),
  getTimeline: <T = unknown>(id: string) =>
    invokeCommand<T>('get_patient_session_timeline', { patientId: parseNumericId(id) }),
  getBillingSummary: <T = unknown>(id: string) =>
    invokeCommand<T>('get_patient_billing_summary', { patientId: parseNumericId(id) }),
  getWithRemainingMutuelle: <T = unknown>() => invokeCommand<T>('get_patients_with_remaining_mutuelle'),
  sendEmail: <T = unknown>(id: string, subject: string, body: string) =>
    invokeCommand<T>('send_patient_email', { patientId: parseNumericId(id), subject, body }),
} as const;
