import { invoke } from './client';

export const calendarApi = {
  listExternalCalendarEvents: <T = unknown>(from: string, to: string) =>
    invoke('list_external_calendar_events', { from, to }) as Promise<T>,
  checkConflictsForSlot: <T = unknown>(dateStart: string, durationMin: number) =>
    invoke('check_calendar_conflicts_for_slot', { dateStart, durationMin }) as Promise<T>,
  listCalendarConflicts: <T = unknown>(ignored: boolean) => invoke('list_calendar_conflicts', { ignored }) as Promise<T>,
  ignoreCalendarConflict: <T = unknown>(sessionId: number, externalEventId: string, ignored: boolean) =>
    invoke('ignore_calendar_conflict', { sessionId, externalEventId, ignored }) as Promise<T>,
} as const;

export const calendarExportApi = {
  getStatus: <T = unknown>() => invoke('get_calendar_export_status') as Promise<T>,
  triggerNow: <T = unknown>() => invoke('trigger_calendar_export_now') as Promise<T>,
  setEnabled: <T = unknown>(enabled: boolean) => invoke('set_calendar_export_enabled', { enabled }) as Promise<T>,
} as const;
