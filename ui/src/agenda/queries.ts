import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback } from 'react';
import { calendarApi } from '@/api/calendar';
import type { SessionListItem } from '@/api/contract.gen';
import { queryKeys } from '@/api/queryClient';
import { sessionsApi } from '@/api/sessions';
import { settingsApi } from '@/api/settings';
import { DEFAULT_AGENDA_PREFS, readAgendaPrefs, type AgendaDisplayPrefs } from './agenda';

const PREFS_KEY = 'agenda_display_prefs';
// The most the session list gives in one page.
const PAGE_SIZE = 100;

// Every session of the period, page after page: a busy month holds more
// than one page.
export async function loadPeriodSessions(dateFrom: string, dateTo: string): Promise<SessionListItem[]> {
  const items: SessionListItem[] = [];
  for (let page = 1; ; page += 1) {
    const response = await sessionsApi.list({
      date_from: `${dateFrom}T00:00:00.000Z`,
      date_to: `${dateTo}T23:59:59.999Z`,
      sort_by: 'date',
      sort_order: 'asc',
      page,
      page_size: PAGE_SIZE,
    });
    items.push(...response.items);
    if (response.items.length === 0 || items.length >= response.total) return items;
  }
}

export function usePeriodSessions(dateFrom: string, dateTo: string) {
  return useQuery({
    queryKey: queryKeys.sessions.agenda(dateFrom, dateTo),
    queryFn: () => loadPeriodSessions(dateFrom, dateTo),
    placeholderData: (previous) => previous,
  });
}

export function useExternalEvents(from: string, to: string) {
  return useQuery({
    queryKey: queryKeys.externalCalendarEvents(from, to),
    queryFn: () => calendarApi.listExternalCalendarEvents(from, to),
  });
}

export function useCalendarConflicts(ignored: boolean) {
  return useQuery({
    queryKey: queryKeys.calendarConflicts.list(ignored),
    queryFn: () => calendarApi.listCalendarConflicts(ignored),
  });
}

// The agenda's display preferences: the defaults until read, overlaid with
// the stored record; a save shows at once and is read again if it fails.
export function useAgendaDisplayPrefs(): { prefs: AgendaDisplayPrefs; save: (partial: Partial<AgendaDisplayPrefs>) => Promise<void> } {
  const queryClient = useQueryClient();
  const query = useQuery({
    queryKey: queryKeys.settings.agendaDisplay,
    queryFn: async () => readAgendaPrefs(await settingsApi.getAppSetting(PREFS_KEY).catch(() => null)),
  });
  const save = useCallback(
    async (partial: Partial<AgendaDisplayPrefs>) => {
      const current = queryClient.getQueryData<AgendaDisplayPrefs>(queryKeys.settings.agendaDisplay) ?? DEFAULT_AGENDA_PREFS;
      const next = { ...current, ...partial };
      queryClient.setQueryData(queryKeys.settings.agendaDisplay, next);
      try {
        await settingsApi.setAppSetting(PREFS_KEY, JSON.stringify(next));
      } catch {
        await queryClient.invalidateQueries({ queryKey: queryKeys.settings.agendaDisplay });
      }
    },
    [queryClient],
  );
  return { prefs: query.data ?? DEFAULT_AGENDA_PREFS, save };
}
