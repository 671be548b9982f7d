import { invoke } from './client';

export const searchApi = {
  // Patients by name and notes by their words and their meaning.
  global: (query: string) => invoke('search_global', { query }),
} as const;
