import { invoke } from './client';

export const conceptsApi = {
  listPatientConcepts: (patientId: string) => invoke('list_patient_concepts', { patientId }),
  getMentions: (patientId: string, conceptId: string, limit = 50) =>
    invoke('get_concept_mentions', { patientId, conceptId, limit }),
} as const;
