import { invokeCommand } from './client';

export const searchApi = {
  global: <T = unknown>(query: string) => invokeCommand<T>('search_global', { query }),
} as const;
