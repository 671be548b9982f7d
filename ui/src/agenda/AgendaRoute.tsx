import { useCallback, useEffect, useMemo } from 'react';
import { useSearchParams } from 'react-router';
import { cleanAgendaSearch, type AgendaSearchParams } from '@/app/routeSearch';
import { useNavigationStore } from '@/stores/navigation';
import { AgendaScreen } from './AgendaScreen';

// "/agenda": the view and the cancelled filter live in the address (each
// change replaces the entry) and are remembered for the sidebar's link.
export function AgendaRoute() {
  const [searchParams, setSearchParams] = useSearchParams();
  const search = useMemo(() => cleanAgendaSearch(Object.fromEntries(searchParams)), [searchParams]);
  const remember = useNavigationStore((s) => s.setLastAgendaSearch);
  useEffect(() => remember(search), [remember, search]);
  const onSearchChange = useCallback(
    (next: AgendaSearchParams) =>
      setSearchParams(new URLSearchParams({ view: next.view, showCancelled: String(next.showCancelled) }), { replace: true }),
    [setSearchParams],
  );
  return <AgendaScreen search={search} onSearchChange={onSearchChange} />;
}
