import { invoke } from './client';

interface Range {
  dateFrom: string;
  dateTo: string;
}

export const statisticsApi = {
  getNoShowStats: <T = unknown>() => invoke('get_no_show_stats') as Promise<T>,
  getLatestActivityDate: <T = unknown>() => invoke('get_latest_activity_date') as Promise<T>,
  getSessionModalityStats: <T = unknown>(dateFrom: string, dateTo: string) =>
    invoke('get_session_modality_stats', { dateFrom, dateTo }) as Promise<T>,
  getSessionStatusStats: <T = unknown>(dateFrom: string, dateTo: string) =>
    invoke('get_session_status_stats', { dateFrom, dateTo }) as Promise<T>,
  getFinancialSummary: <T = unknown>(range: Range & { comparisonFrom?: string | null; comparisonTo?: string | null }) =>
    invoke('get_financial_summary', { ...range }) as Promise<T>,
  getRevenueBuckets: <T = unknown>(
    range: Range & { granularity: string; comparisonFrom?: string | null; comparisonTo?: string | null },
  ) => invoke('get_revenue_buckets', { ...range }) as Promise<T>,
  getRevenueByTariff: <T = unknown>(range: Range) => invoke('get_revenue_by_tariff', { ...range }) as Promise<T>,
  getPatientEngagement: <T = unknown>(range: Range) => invoke('get_patient_engagement', { ...range }) as Promise<T>,
  getTherapyDurationStats: <T = unknown>(range: Range) =>
    invoke('get_therapy_duration_stats', { ...range }) as Promise<T>,
  getPatientFlow: <T = unknown>(range: Range) => invoke('get_patient_flow', { ...range }) as Promise<T>,
} as const;
