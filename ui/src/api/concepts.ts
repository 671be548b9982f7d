import { invokeCommand } from './client';

export const conceptsApi = {
  listPatientConcepts: <T = unknown>(patientId: string) => invokeCommand<T>('list_patient_concepts', { patientId }),
  getMentions: <T = unknown>(patientId: string, conceptId: string, limit = 50) =>
    invokeCommand<T>('get_concept_mentions', { patientId, conceptId, limit }),
} as const;
