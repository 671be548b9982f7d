import { invoke } from './client';

export const conceptsApi = {
  listPatientConcepts: <T = unknown>(patientId: string) =>
    invoke('list_patient_concepts', { patientId }) as Promise<T>,
  getMentions: <T = unknown>(patientId: string, conceptId: string, limit = 50) =>
    invoke('get_concept_mentions', { patientId, conceptId, limit }) as Promise<T>,
} as const;
