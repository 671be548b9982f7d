import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useMemo, useState } from 'react';
import type {
  FinancialSummary,
  PatientEngagement,
  PatientFlow,
  RevenueBucket,
  TariffRevenue,
  TherapyDurationStats,
} from '@/api/contract.gen';
import { queryKeys } from '@/api/queryClient';
import { statisticsApi } from '@/api/statistics';
import { useLanguage } from '@/i18n/react';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import {
  comparisonRange,
  periodLabel,
  periodRange,
  periodsBack,
  type ComparisonMode,
  type DayRange,
  type Granularity,
} from './period';

const STALE_MS = 30_000;

export interface ActivityPeriod {
  granularity: Granularity;
  offset: number;
  comparisonMode: ComparisonMode;
  range: DayRange;
  comparisonRange: DayRange | null;
  label: string;
  comparisonLabel: string;
  canGoNext: boolean;
  setGranularity: (g: Granularity) => void;
  setComparisonMode: (m: ComparisonMode) => void;
  goPrevious: () => void;
  goNext: () => void;
  clampToLatestDate: (latest: Date | null, granularity?: Granularity) => void;
}

export function useActivityPeriod(today: Date = new Date()): ActivityPeriod {
  const language = useLanguage();
  const [granularity, setGranularityState] = useState<Granularity>('month');
  const [offset, setOffset] = useState(0);
  const [comparisonMode, setComparisonMode] = useState<ComparisonMode>('previous_period');
  const todayKey = today.toDateString();
  const range = useMemo(() => periodRange(granularity, offset, today), [granularity, offset, todayKey]);
  const comparison = useMemo(() => comparisonRange(range, comparisonMode, granularity), [range, comparisonMode, granularity]);
  const label = periodLabel(range, granularity, language);
  const comparisonLabel = comparison ? periodLabel(comparison, granularity, language) : label;

  const setGranularity = useCallback((g: Granularity) => {
    setGranularityState(g);
    setOffset(0);
  }, []);
  const clampToLatestDate = useCallback(
    (latest: Date | null, g?: Granularity) => {
      if (!latest) return;
      const back = periodsBack(g ?? granularity, today, latest);
      setOffset((current) => Math.min(current, back));
    },
    [granularity, todayKey],
  );

  return {
    granularity,
    offset,
    comparisonMode,
    range,
    comparisonRange: comparison,
    label,
    comparisonLabel,
    canGoNext: offset < 0,
    setGranularity,
    setComparisonMode,
    goPrevious: () => setOffset((o) => o - 1),
    goNext: () => setOffset((o) => Math.min(0, o + 1)),
    clampToLatestDate,
  };
}

export type ActivityTab = 'financial' | 'cabinet';

export interface ActivityData {
  loading: boolean;
  error: string | null;
  summary: readonly FinancialSummary[];
  buckets: readonly RevenueBucket[];
  tariffs: readonly TariffRevenue[];
  engagement: PatientEngagement | null;
  durations: TherapyDurationStats | null;
  flow: PatientFlow | null;
  latestActivityDate: string | null;
  refetch: () => void;
}

export function useActivityData(
  tab: ActivityTab,
  period: ActivityPeriod,
  financialAllData: boolean,
  practiceAllData: boolean,
): ActivityData {
  const queryClient = useQueryClient();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const financial = tab === 'financial';
  const from = financialAllData ? null : period.range.from;
  const to = financialAllData ? null : period.range.to;
  const cFrom = financialAllData || !period.comparisonRange ? null : period.comparisonRange.from;
  const cTo = financialAllData || !period.comparisonRange ? null : period.comparisonRange.to;
  const pFrom = practiceAllData ? null : period.range.from;
  const pTo = practiceAllData ? null : period.range.to;
  const common = { staleTime: STALE_MS } as const;

  const summary = useQuery({
    ...common,
    queryKey: queryKeys.activity.financialSummary(from ?? '', to ?? '', cFrom, cTo),
    queryFn: () => statisticsApi.getFinancialSummary({ dateFrom: from, dateTo: to, comparisonFrom: cFrom, comparisonTo: cTo }),
    enabled: unlocked && financial,
  });
  const buckets = useQuery({
    ...common,
    queryKey: queryKeys.activity.revenueBuckets(from ?? '', to ?? '', period.granularity, cFrom, cTo),
    queryFn: () =>
      statisticsApi.getRevenueBuckets({
        dateFrom: from,
        dateTo: to,
        granularity: period.granularity,
        comparisonFrom: cFrom,
        comparisonTo: cTo,
      }),
    enabled: unlocked && financial,
  });
  const tariffs = useQuery({
    ...common,
    queryKey: queryKeys.activity.revenueByTariff(from ?? '', to ?? ''),
    queryFn: () => statisticsApi.getRevenueByTariff({ dateFrom: from, dateTo: to }),
    enabled: unlocked && financial,
  });
  const engagement = useQuery({
    ...common,
    queryKey: queryKeys.activity.patientEngagement(pFrom ?? '', pTo ?? ''),
    queryFn: () => statisticsApi.getPatientEngagement({ dateFrom: pFrom, dateTo: pTo }),
    enabled: unlocked && !financial,
  });
  const durations = useQuery({
    ...common,
    queryKey: queryKeys.activity.therapyDuration(pFrom ?? '', pTo ?? ''),
    queryFn: () => statisticsApi.getTherapyDurationStats({ dateFrom: pFrom, dateTo: pTo }),
    enabled: unlocked && !financial,
  });
  const flow = useQuery({
    ...common,
    queryKey: queryKeys.activity.patientFlow(pFrom ?? '', pTo ?? ''),
    queryFn: () => statisticsApi.getPatientFlow({ dateFrom: pFrom, dateTo: pTo }),
    enabled: unlocked && !financial,
  });
  const latest = useQuery({
    ...common,
    queryKey: queryKeys.activity.latestActivityDate,
    queryFn: () => statisticsApi.getLatestActivityDate(),
    enabled: unlocked,
  });

  const current = financial ? [summary, buckets, tariffs] : [engagement, durations, flow];
  const refetch = useCallback(() => {
    void queryClient.invalidateQueries({ queryKey: queryKeys.activity.all });
  }, [queryClient]);

  return {
    loading: current.some((q) => q.data === undefined && !q.isError),
    error: current.some((q) => q.isError) ? 'activity_tracking.error' : null,
    summary: summary.data ?? [],
    buckets: buckets.data ?? [],
    tariffs: tariffs.data ?? [],
    engagement: engagement.data ?? null,
    durations: durations.data ?? null,
    flow: flow.data ?? null,
    latestActivityDate: typeof latest.data === 'string' ? latest.data : null,
    refetch,
  };
}
