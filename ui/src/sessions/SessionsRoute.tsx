import { useCallback, useState } from 'react';
import { useSearchParams } from 'react-router';
import { cleanSessionsSearch } from '@/app/routeSearch';
import { filtersFromSearch, hasAdvancedFilters, sessionListSearchParams, type SessionListSearch } from './sessionList';
import { SessionsScreen } from './SessionsScreen';

// "/sessions": the screen starts from the address and writes its state back
// into it (replacing the entry, so the history does not grow); the start
// action and the patient of the address are read once and vanish.
export function SessionsRoute() {
  const [searchParams, setSearchParams] = useSearchParams();
  const [entry] = useState(() => cleanSessionsSearch(searchParams));
  const onSearchParamsChange = useCallback(
    (search: SessionListSearch) => {
      const next = sessionListSearchParams(search);
      setSearchParams((current) => (current.toString() === next.toString() ? current : next), { replace: true });
    },
    [setSearchParams],
  );
  return (
    <SessionsScreen
      initialAction={entry.action}
      initialPatientId={entry.patientId}
      initialFilters={filtersFromSearch(entry)}
      initialSortBy={entry.sortBy}
      initialSortOrder={entry.sortOrder}
      initialPage={entry.page}
      initialShowAdvancedFilters={hasAdvancedFilters(entry)}
      onSearchParamsChange={onSearchParamsChange}
    />
  );
}
