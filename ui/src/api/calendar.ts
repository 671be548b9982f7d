import { invokeCommand } from './client';

export const calendarApi = {
  listExternalCalendarEvents: <T = unknown>(from: string, to: string) =>
    invokeCommand<T>('list_external_calendar_events', { from, to }),
  checkConflictsForSlot: <T = unknown>(dateStart: string, durationMin: number) =>
    invokeCommand<T>('check_calendar_conflicts_for_slot', { dateStart, durationMin }),
  listCalendarConflicts: <T = unknown>(ignored: boolean) => invokeCommand<T>('list_calendar_conflicts', { ignored }),
  ignoreCalendarConflict: <T = unknown>(sessionId: number, externalEventId: string, ignored: boolean) =>
    invokeCommand<T>('ignore_calendar_conflict', { sessionId, externalEventId, ignored }),
} as const;

export const calendarExportApi = {
  getStatus: <T = unknown>() => invokeCommand<T>('get_calendar_export_status'),
  triggerNow: <T = unknown>() => invokeCommand<T>('trigger_calendar_export_now'),
  setEnabled: <T = unknown>(enabled: boolean) => invokeCommand<T>('set_calendar_export_enabled', { enabled }),
} as const;
