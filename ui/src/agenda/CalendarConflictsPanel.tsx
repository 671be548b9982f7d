import { useQueryClient } from '@tanstack/react-query';
import { ChevronDown, ChevronUp, EyeOff, RotateCcw } from 'lucide-react';
import { useState } from 'react';
import { calendarApi } from '@/api/calendar';
import type { CalendarConflictRow } from '@/api/contract.gen';
import { queryKeys } from '@/api/queryClient';
import { Badge, Button, Card, SegmentedControl, toast } from '@/components/ui';
import { formatWeekdayDayMonth, parseDateValue } from '@/i18n/dates';
import { useT } from '@/i18n/react';
import { hhmm } from './agenda';
import { useCalendarConflicts } from './queries';

function range(start: string, end: string | number): string {
  const a = parseDateValue(start);
  const b = typeof end === 'number' ? (a ? new Date(a.getTime() + end * 60_000) : null) : parseDateValue(end);
  if (!a || !b) return typeof end === 'number' ? start : `${start} – ${end}`;
  return `${hhmm(a.getTime())} – ${hhmm(b.getTime())}`;
}

export function CalendarConflictsPanel() {
  const t = useT();
  const queryClient = useQueryClient();
  const active = useCalendarConflicts(false);
  const ignored = useCalendarConflicts(true);
  const [expanded, setExpanded] = useState(true);
  const [tab, setTab] = useState<'active' | 'ignored'>('active');
  const [busy, setBusy] = useState<string | null>(null);
  if (active.isPending && ignored.isPending) return null;
  const activeRows = active.data ?? [];
  const ignoredRows = ignored.data ?? [];
  const rows = tab === 'active' ? activeRows : ignoredRows;

  const toggle = async (row: CalendarConflictRow) => {
    const key = `${row.session_id}:${row.external_event_id}`;
    setBusy(key);
    try {
      await calendarApi.ignoreCalendarConflict(row.session_id, row.external_event_id, tab === 'active');
      await queryClient.invalidateQueries({ queryKey: queryKeys.calendarConflicts.all });
    } catch {
      toast.error(t('common.error'));
    } finally {
      setBusy(null);
    }
  };

  return (
    <Card as="section" className="agenda-conflicts" aria-label={t('agenda.conflicts.title')}>
      <button type="button" className="agenda-conflicts__head" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
        <span className="h4">{t('agenda.conflicts.title')}</span>
        {activeRows.length > 0 ? <Badge className="badge--danger">{activeRows.length}</Badge> : null}
        {expanded ? <ChevronUp aria-hidden="true" /> : <ChevronDown aria-hidden="true" />}
      </button>
      {expanded ? (
        <div className="stack-12">
          <SegmentedControl<'active' | 'ignored'>
            label={t('agenda.conflicts.title')}
            size="sm"
            value={tab}
            onChange={setTab}
            options={[
              { value: 'active', label: activeRows.length > 0 ? `${t('agenda.conflicts.tab_active')} (${activeRows.length})` : t('agenda.conflicts.tab_active') },
              { value: 'ignored', label: ignoredRows.length > 0 ? `${t('agenda.conflicts.tab_ignored')} (${ignoredRows.length})` : t('agenda.conflicts.tab_ignored') },
            ]}
          />
          {rows.length === 0 ? (
            <p className="muted">{t(tab === 'active' ? 'agenda.conflicts.empty_active' : 'agenda.conflicts.empty_ignored')}</p>
          ) : (
            <table className="agenda-conflicts__table">
              <thead>
                <tr>
                  <th scope="col">{t('agenda.conflicts.col_session')}</th>
                  <th scope="col">{t('agenda.conflicts.col_event')}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {rows.map((row) => {
                  const key = `${row.session_id}:${row.external_event_id}`;
                  return (
                    <tr key={key} data-conflict={key}>
                      <td>
                        <div>{row.patient_display_name}</div>
                        <div className="muted small">
                          {formatWeekdayDayMonth(row.session_date_start)} · {range(row.session_date_start, row.session_duration_min)}
                        </div>
                      </td>
                      <td>
                        <div className="italic">{row.external_event_summary}</div>
                        <div className="muted small">
                          {row.external_event_agenda_name ? `${row.external_event_agenda_name} · ` : ''}
                          {range(row.external_event_dtstart, row.external_event_dtend)}
                        </div>
                      </td>
                      <td className="agenda-conflicts__action">
                        <Button variant="outline" size="sm" disabled={busy === key} onClick={() => void toggle(row)}>
                          {tab === 'active' ? <EyeOff aria-hidden="true" /> : <RotateCcw aria-hidden="true" />}
                          {t(tab === 'active' ? 'agenda.conflicts.action_ignore' : 'agenda.conflicts.action_restore')}
                        </Button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
      ) : null}
    </Card>
  );
}
