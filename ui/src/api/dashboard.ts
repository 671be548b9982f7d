import { invokeCommand } from './client';

export const dashboardApi = {
  getStats: <T = unknown>() => invokeCommand<T>('get_dashboard_stats'),
  getRecentPatients: <T = unknown>(limit: number) => invokeCommand<T>('get_recent_patients', { limit }),
} as const;
