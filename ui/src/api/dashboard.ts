import { invoke } from './client';

export const dashboardApi = {
  getStats: <T = unknown>() => invoke('get_dashboard_stats') as Promise<T>,
  getRecentPatients: (limit: number) => invoke('get_recent_patients', { limit }),
} as const;
