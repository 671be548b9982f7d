import { keepPreviousData, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { queryKeys } from '@/api/queryClient';
import { sessionsApi } from '@/api/sessions';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import {
  buildSessionListQuery,
  collectAllFiltered,
  emptySessionFilters,
  SESSION_LIST_PAGE_SIZE,
  totalPagesOf,
  type SessionFilterState,
  type SortBy,
  type SortOrder,
} from './sessionList';
import type { SessionListItem } from './types';

// Sent by the e-mail send queue when a delivery changed a session.
export const EMAIL_DELIVERY_UPDATED_EVENT = 'sessions:email-delivery-updated';
export const SEARCH_DEBOUNCE_MS = 250;

export interface UseSessionListOptions {
  initialFilters?: Partial<SessionFilterState>;
  fixedBillingStatus?: string | null;
  fixedPatientId?: string | number | null;
  initialSortBy?: SortBy;
  initialSortOrder?: SortOrder;
  initialPage?: number;
  initialShowAdvancedFilters?: boolean;
  pageSize?: number;
}

// The state of one session list (filters, debounced search, sort, page) and
// its query. Changing a filter or the sort keeps the page number.
export function useSessionList(options: UseSessionListOptions = {}) {
  const pageSize = options.pageSize ?? SESSION_LIST_PAGE_SIZE;
  const { fixedBillingStatus = null, fixedPatientId = null } = options;
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const queryClient = useQueryClient();

  const [filters, setFilters] = useState<SessionFilterState>(() => ({ ...emptySessionFilters, ...options.initialFilters }));
  const [sortBy, setSortBy] = useState<SortBy>(options.initialSortBy ?? 'date');
  const [sortOrder, setSortOrder] = useState<SortOrder>(options.initialSortOrder ?? 'desc');
  const [page, setPage] = useState(options.initialPage ?? 1);
  const [showAdvancedFilters, setShowAdvancedFilters] = useState(options.initialShowAdvancedFilters ?? false);
  const [debouncedSearch, setDebouncedSearch] = useState(() => (options.initialFilters?.search ?? '').trim());

  useEffect(() => {
    const next = filters.search.trim();
    if (next === debouncedSearch) return;
    const timer = window.setTimeout(() => setDebouncedSearch(next), SEARCH_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [filters.search, debouncedSearch]);

  const queryFilters = useMemo(() => ({ ...filters, search: debouncedSearch }), [filters, debouncedSearch]);
  const listQuery = useMemo(
    () =>
      buildSessionListQuery({ filters, debouncedSearch, sortBy, sortOrder, page, pageSize, fixedBillingStatus, fixedPatientId }),
    [filters, debouncedSearch, sortBy, sortOrder, page, pageSize, fixedBillingStatus, fixedPatientId],
  );

  const query = useQuery({
    queryKey: [...queryKeys.sessions.list(queryFilters, sortBy, sortOrder, page, fixedBillingStatus, fixedPatientId), pageSize],
    queryFn: () => sessionsApi.list(listQuery),
    enabled: unlocked,
    // A new page or filter keeps the rows in view until its answer arrives.
    placeholderData: keepPreviousData,
  });

  useEffect(() => {
    const refresh = () => void queryClient.invalidateQueries({ queryKey: queryKeys.sessions.all });
    window.addEventListener(EMAIL_DELIVERY_UPDATED_EVENT, refresh);
    return () => window.removeEventListener(EMAIL_DELIVERY_UPDATED_EVENT, refresh);
  }, [queryClient]);

  const resolveAllFiltered = useCallback(
    (excluded: ReadonlySet<number> = new Set()): Promise<{ ids: number[]; rows: SessionListItem[] }> =>
      collectAllFiltered(listQuery, (q) => sessionsApi.list(q), excluded),
    [listQuery],
  );
  const resolveAllFilteredIds = useCallback(
    async (excluded: ReadonlySet<number> = new Set()) => (await resolveAllFiltered(excluded)).ids,
    [resolveAllFiltered],
  );

  return {
    filters,
    setFilters,
    sortBy,
    setSortBy,
    sortOrder,
    setSortOrder,
    page,
    setPage,
    pageSize,
    isLoading: query.isLoading,
    isFetching: query.isFetching,
    isError: query.isError,
    data: query.data,
    showAdvancedFilters,
    setShowAdvancedFilters,
    totalPages: totalPagesOf(query.data?.total ?? 0, pageSize),
    debouncedSearch,
    resolveAllFiltered,
    resolveAllFilteredIds,
  };
}

export type SessionListState = ReturnType<typeof useSessionList>;
