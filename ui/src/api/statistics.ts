import { invoke } from './client';

// A period's two days (YYYY-MM-DD), or null for all data.
export interface StatsRange {
  dateFrom: string | null;
  dateTo: string | null;
}
export interface StatsComparison {
  comparisonFrom: string | null;
  comparisonTo: string | null;
}

export const statisticsApi = {
  getNoShowStats: () => invoke('get_no_show_stats'),
  getLatestActivityDate: () => invoke('get_latest_activity_date'),
  getSessionModalityStats: (dateFrom: string, dateTo: string) =>
    invoke('get_session_modality_stats', { dateFrom, dateTo }),
  getSessionStatusStats: (dateFrom: string, dateTo: string) => invoke('get_session_status_stats', { dateFrom, dateTo }),
  getFinancialSummary: (range: StatsRange & StatsComparison) => invoke('get_financial_summary', { ...range }),
  getRevenueBuckets: (range: StatsRange & StatsComparison & { granularity: string }) =>
    invoke('get_revenue_buckets', { ...range }),
  getRevenueByTariff: (range: StatsRange) => invoke('get_revenue_by_tariff', { ...range }),
  getPatientEngagement: (range: StatsRange) => invoke('get_patient_engagement', { ...range }),
  getTherapyDurationStats: (range: StatsRange) => invoke('get_therapy_duration_stats', { ...range }),
  getPatientFlow: (range: StatsRange) => invoke('get_patient_flow', { ...range }),
} as const;
