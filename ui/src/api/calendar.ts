import { invoke } from './client';

export const calendarApi = {
  listExternalCalendarEvents: (from: string, to: string) => invoke('list_external_calendar_events', { from, to }),
  checkConflictsForSlot: (dateStart: string, durationMin: number) =>
    invoke('check_calendar_conflicts_for_slot', { dateStart, durationMin }),
  listCalendarConflicts: (ignored: boolean) => invoke('list_calendar_conflicts', { ignored }),
  ignoreCalendarConflict: (sessionId: number, externalEventId: string, ignored: boolean) =>
    invoke('ignore_calendar_conflict', { sessionId, externalEventId, ignored }),
} as const;

export const calendarExportApi = {
  getStatus: () => invoke('get_calendar_export_status'),
  triggerNow: () => invoke('trigger_calendar_export_now'),
  setEnabled: (enabled: boolean) => invoke('set_calendar_export_enabled', { enabled }),
} as const;
