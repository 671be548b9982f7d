import { invoke } from './client';

export const searchApi = {
  global: <T = unknown>(query: string) => invoke('search_global', { query }) as Promise<T>,
} as const;
