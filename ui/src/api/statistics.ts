import { invokeCommand } from './client';

interface Range {
  dateFrom: string;
  dateTo: string;
}

export const statisticsApi = {
  getNoShowStats: <T = unknown>() => invokeCommand<T>('get_no_show_stats'),
  getLatestActivityDate: <T = unknown>() => invokeCommand<T>('get_latest_activity_date'),
  getSessionModalityStats: <T = unknown>(dateFrom: string, dateTo: string) =>
    invokeCommand<T>('get_session_modality_stats', { dateFrom, dateTo }),
  getSessionStatusStats: <T = unknown>(dateFrom: string, dateTo: string) =>
    invokeCommand<T>('get_session_status_stats', { dateFrom, dateTo }),
  getFinancialSummary: <T = unknown>(range: Range & { comparisonFrom?: string | null; comparisonTo?: string | null }) =>
    invokeCommand<T>('get_financial_summary', { ...range }),
  getRevenueBuckets: <T = unknown>(
    range: Range & { granularity: string; comparisonFrom?: string | null; comparisonTo?: string | null },
  ) => invokeCommand<T>('get_revenue_buckets', { ...range }),
  getRevenueByTariff: <T = unknown>(range: Range) => invokeCommand<T>('get_revenue_by_tariff', { ...range }),
  getPatientEngagement: <T = unknown>(range: Range) => invokeCommand<T>('get_patient_engagement', { ...range }),
  getTherapyDurationStats: <T = unknown>(range: Range) => invokeCommand<T>('get_therapy_duration_stats', { ...range }),
  getPatientFlow: <T = unknown>(range: Range) => invokeCommand<T>('get_patient_flow', { ...range }),
} as const;
