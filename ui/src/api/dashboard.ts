import { invoke } from './client';

export const dashboardApi = {
  getStats: () => invoke('get_dashboard_stats'),
  getRecentPatients: (limit: number) => invoke('get_recent_patients', { limit }),
} as const;
