import { useQueryClient } from '@tanstack/react-query';
import { CalendarPlus, ChevronLeft, ChevronRight, CircleAlert, Eye, EyeOff, Plus } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { listen } from '@/api/client';
import type { SessionListItem } from '@/api/contract.gen';
import { toCommandError } from '@/api/errors';
import { queryKeys } from '@/api/queryClient';
import { sessionsApi } from '@/api/sessions';
import type { AgendaSearchParams } from '@/app/routeSearch';
import { Button, ConfirmDialog, DateField, EmptyState, FilterChip, PageHeader, SkeletonGroup, StatCard, toast } from '@/components/ui';
import { formatTime, formatWeekdayDayMonth, normalizeSessionDateStart, parseDateValue } from '@/i18n/dates';
import { t as translateNow } from '@/i18n/i18n';
import { usePatientNameOrder } from '@/i18n/names';
import { useT } from '@/i18n/react';
import { bulkStatusOptions } from '@/sessions/bulk';
import { defaultSessionListSearch, sessionListSearchParams } from '@/sessions/sessionList';
import { SessionBulkBar } from '@/sessions/SessionBulkBar';
import { SessionFormDialog } from '@/sessions/SessionFormDialog';
import { stripFieldTag } from '@/sessions/sessionForm';
import { useAllPatients, usePaymentMethods } from '@/sessions/queries';
import { rowUpdateInput, useSessionBulkActions } from '@/sessions/useSessionBulkActions';
import { useSessionForm } from '@/sessions/useSessionForm';
import { useTariffs } from '@/tariffs/useTariffs';
import {
  AGENDA_BULK_TEXTS,
  dayKey,
  eventRange,
  formatHours,
  gridDays,
  inVisibleHours,
  monthWeeks,
  navigatePeriod,
  nextFullHour,
  periodOf,
  periodStats,
  sessionSpan,
  type AgendaView,
} from './agenda';
import { AgendaMonthGrid } from './AgendaMonthGrid';
import { AgendaTimeGrid } from './AgendaTimeGrid';
import { CalendarConflictsPanel } from './CalendarConflictsPanel';
import { useAgendaDisplayPrefs, useExternalEvents, usePeriodSessions } from './queries';
import './agenda.css';

const pad = (n: number) => String(n).padStart(2, '0');
const ddmm = (d: Date) => `${pad(d.getDate())}/${pad(d.getMonth() + 1)}`;

export interface AgendaScreenProps {
  search: AgendaSearchParams;
  onSearchChange: (search: AgendaSearchParams) => void;
}

export function AgendaScreen({ search, onSearchChange }: AgendaScreenProps) {
  const t = useT();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const { view, showCancelled } = search;
  const [current, setCurrent] = useState(() => new Date());
  const [dateText, setDateText] = useState(() => dayKey(new Date()));
  const [selection, setSelection] = useState<ReadonlySet<number>>(() => new Set());
  const [reschedule, setReschedule] = useState<{ session: SessionListItem; slot: string } | null>(null);
  const [confirming, setConfirming] = useState(false);
  const { prefs } = useAgendaDisplayPrefs();
  const [nameOrder] = usePatientNameOrder();
  const { patients } = useAllPatients();
  const { tariffs } = useTariffs();
  const paymentMethods = usePaymentMethods();
  const form = useSessionForm({ patients, tariffs });

  // The date field's day ("YYYY-MM-DD"), shown in the interface's language;
  // read at Enter or when the field is left, after the field reported it.
  const typedDate = useRef(dateText);
  const chooseDate = (value: string) => {
    typedDate.current = value;
    setDateText(value);
  };
  useEffect(() => chooseDate(dayKey(current)), [current]);

  const { first, last } = periodOf(view, current);
  const sessionsQuery = usePeriodSessions(dayKey(first), dayKey(last));
  const range = eventRange(first, last);
  const eventsQuery = useExternalEvents(range.from, range.to);
  const sessions = useMemo(() => sessionsQuery.data ?? [], [sessionsQuery.data]);
  const events = useMemo(() => (eventsQuery.isError ? [] : (eventsQuery.data ?? [])), [eventsQuery.data, eventsQuery.isError]);

  // The synchronisation stored new events and conflicts.
  useEffect(
    () =>
      listen('calendar-sync://synced', () => {
        void queryClient.invalidateQueries({ queryKey: ['external-calendar-events'] });
        void queryClient.invalidateQueries({ queryKey: queryKeys.calendarConflicts.all });
      }),
    [queryClient],
  );

  const nameOf = useCallback(
    (s: SessionListItem) => {
      if (!s.patient_first_name) return s.patient_display_name;
      const parts = nameOrder === 'last_first' ? [s.patient_last_name, s.patient_first_name] : [s.patient_first_name, s.patient_last_name];
      return parts.filter((p) => p.trim() !== '').join(' ');
    },
    [nameOrder],
  );

  const toggle = useCallback((id: number) => {
    setSelection((previous) => {
      const next = new Set(previous);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);
  const selectDay = useCallback(
    (day: Date) => {
      const key = dayKey(day);
      const ids = sessions
        .filter((s) => {
          const span = sessionSpan(s);
          if (!span || dayKey(new Date(span.start)) !== key) return false;
          if (!showCancelled && s.status === 'cancelled') return false;
          return view === 'month' || inVisibleHours(span, prefs.startHour, prefs.endHour);
        })
        .map((s) => s.session_id);
      if (ids.length === 0) return;
      setSelection((previous) => {
        const next = new Set(previous);
        const all = ids.every((id) => next.has(id));
        for (const id of ids) {
          if (all) next.delete(id);
          else next.add(id);
        }
        return next;
      });
    },
    [sessions, showCancelled, view, prefs.startHour, prefs.endHour],
  );
  const clearSelection = useCallback(() => setSelection(new Set()), []);
  const emptySet = useMemo(() => new Set<number>(), []);
  const bulk = useSessionBulkActions({
    selectedSessions: selection,
    excludedSessions: emptySet,
    selectionScope: 'explicit',
    resolveAllFilteredIds: async () => [...selection],
    listItems: sessions,
    patients,
    tariffs,
    onSelectionCleared: clearSelection,
    outcomeTexts: AGENDA_BULK_TEXTS,
  });
  const selectedInPeriod = useMemo(() => sessions.filter((s) => selection.has(s.session_id)), [sessions, selection]);
  const bulkTariffs = useMemo(() => tariffs.filter((tariff) => tariff.is_active && !tariff.is_cancellation), [tariffs]);
  const [resetConfirmOpen, setResetConfirmOpen] = useState(false);

  const { handleAdd, setForm } = form;
  const openNewSession = useCallback(
    (slot: string, durationMin?: string) => {
      handleAdd();
      setForm((f) => ({ ...f, dateStart: slot, ...(durationMin ? { durationMin } : {}) }));
    },
    [handleAdd, setForm],
  );
  const openSession = useCallback(
    (s: SessionListItem) => void navigate({ pathname: `/sessions/${s.session_id}`, search: sessionListSearchParams(defaultSessionListSearch).toString() }),
    [navigate],
  );
  const requestReschedule = useCallback((session: SessionListItem, slot: string) => {
    if (session.billing_status === 'invoiced' || session.billing_status === 'paid') {
      toast.error(translateNow('agenda.reschedule.invoiced'));
      return;
    }
    setReschedule({ session, slot });
  }, []);
  const confirmReschedule = async () => {
    if (!reschedule) return;
    setConfirming(true);
    try {
      await sessionsApi.update(rowUpdateInput(reschedule.session, { date_start: normalizeSessionDateStart(reschedule.slot) }));
      await queryClient.invalidateQueries({ queryKey: queryKeys.sessions.all });
      toast.success(t('agenda.reschedule.success'));
    } catch (error) {
      const message = stripFieldTag(toCommandError(error).message);
      toast.error(message.includes('.') ? t(message) : t('agenda.reschedule.error'));
    } finally {
      setConfirming(false);
      setReschedule(null);
    }
  };

  const stats = periodStats(sessions);
  const periodWord = t(`agenda.stats.period.${view}`);
  const description =
    view === 'week'
      ? t('agenda.period.week', { from: ddmm(first), to: ddmm(last) })
      : view === 'month'
        ? t('agenda.period.month', { from: ddmm(first), to: ddmm(last) })
        : undefined;

  const setView = (next: AgendaView) => onSearchChange({ view: next, showCancelled });
  const goToDate = () => {
    const text = typedDate.current;
    if (text.trim() === '') return;
    const parsed = parseDateValue(`${text}T00:00:00`);
    if (parsed && dayKey(parsed) !== dayKey(current)) setCurrent(parsed);
  };

  let body;
  if (sessionsQuery.isPending) {
    body = <SkeletonGroup count={7} className="agenda-skeleton" itemClassName="agenda-skeleton__column" />;
  } else if (sessionsQuery.isError) {
    body = (
      <div role="alert" className="agenda-error">
        <CircleAlert aria-hidden="true" />
        <div className="stack-4">
          <strong>{t('agenda.error.title')}</strong>
          <span>{t('agenda.error.description')}</span>
        </div>
        <Button variant="outline" size="sm" onClick={() => void sessionsQuery.refetch()}>
          {t('common.retry')}
        </Button>
      </div>
    );
  } else if (sessions.length === 0 && events.length === 0) {
    body = (
      <EmptyState
        icon={CalendarPlus}
        title={t('agenda.empty.title')}
        description={t('agenda.empty.description')}
        action={{ label: t('agenda.empty.cta'), onClick: () => openNewSession(nextFullHour(), String(prefs.defaultSessionDurationMin)) }}
        tone="primary"
      />
    );
  } else if (view === 'month') {
    body = (
      <AgendaMonthGrid
        weeks={monthWeeks(current, prefs.showWeekends)}
        month={current.getMonth()}
        sessions={sessions}
        prefs={prefs}
        showCancelled={showCancelled}
        isSelected={(id) => selection.has(id)}
        onToggle={toggle}
        onSelectDay={selectDay}
        onOpen={openSession}
        onCreate={(slot) => openNewSession(slot)}
        nameOf={nameOf}
      />
    );
  } else {
    body = (
      <div className="agenda-frame">
        <AgendaTimeGrid
          days={gridDays(view, current, prefs.showWeekends)}
          sessions={sessions}
          events={events}
          prefs={prefs}
          showCancelled={showCancelled}
          isSelected={(id) => selection.has(id)}
          onToggle={toggle}
          onSelectDay={selectDay}
          onOpen={openSession}
          onCreate={(slot) => openNewSession(slot)}
          onReschedule={requestReschedule}
          nameOf={nameOf}
        />
      </div>
    );
  }

  const oldStart = reschedule ? parseDateValue(reschedule.session.date_start) : null;
  const newStart = reschedule ? parseDateValue(reschedule.slot) : null;
  const side = (d: Date | null) => (d ? `${formatWeekdayDayMonth(d)} ${formatTime(d)}` : '');

  return (
    <div className="screen agenda-screen">
      <PageHeader
        title={t('sidebar.agenda')}
        description={description}
        actions={
          <Button size="sm" onClick={() => openNewSession(nextFullHour(), String(prefs.defaultSessionDurationMin))}>
            <Plus aria-hidden="true" />
            {t('sessions.add')}
          </Button>
        }
      />
      <div className="stack-16">
        <div className="agenda-toolbar">
          <div className="agenda-toolbar__group" role="group" aria-label={t('sidebar.agenda')}>
            {(['day', 'week', 'month'] as const).map((v) => (
              <Button key={v} size="sm" variant={v === view ? 'default' : 'outline'} aria-pressed={v === view} onClick={() => setView(v)}>
                {t(`agenda.view.${v}`)}
              </Button>
            ))}
          </div>
          <div className="agenda-toolbar__group">
            <Button size="sm" variant="ghost" aria-label={t('agenda.nav.prev')} onClick={() => setCurrent(navigatePeriod(view, current, -1))}>
              <ChevronLeft aria-hidden="true" />
            </Button>
            <Button size="sm" variant="outline" onClick={() => setCurrent(new Date())}>
              {t('agenda.today')}
            </Button>
            <Button size="sm" variant="ghost" aria-label={t('agenda.nav.next')} onClick={() => setCurrent(navigatePeriod(view, current, 1))}>
              <ChevronRight aria-hidden="true" />
            </Button>
            <DateField
              className="agenda-toolbar__date"
              aria-label={t('agenda.date_field')}
              value={dateText}
              onValueChange={chooseDate}
              onBlur={goToDate}
              onKeyDown={(event) => {
                if (event.key === 'Enter') goToDate();
              }}
            />
          </div>
          <FilterChip
            label={t(showCancelled ? 'agenda.hide_cancelled' : 'agenda.show_cancelled')}
            icon={showCancelled ? EyeOff : Eye}
            selected={showCancelled}
            onToggle={() => onSearchChange({ view, showCancelled: !showCancelled })}
          />
        </div>
        <div className="agenda-stats">
          <StatCard label={t('agenda.stats.planned')} value={`${formatHours(stats.planned)} ${periodWord}`} loading={sessionsQuery.isPending} />
          <StatCard label={t('agenda.stats.completed')} tone="primary" value={`${formatHours(stats.completed)} ${periodWord}`} loading={sessionsQuery.isPending} />
          <StatCard label={t('agenda.stats.total')} tone="primary" value={`${formatHours(stats.total)} ${periodWord}`} loading={sessionsQuery.isPending} />
        </div>
        {selection.size > 0 ? (
          <SessionBulkBar
            selectedCount={selection.size}
            compatibleBulkTariffs={bulkTariffs}
            onApplyPayment={(status) => void bulk.updateSelectedPayments(status)}
            onApplyTariff={(id) => void bulk.updateSelectedTariff(id)}
            onApplyModality={(modality) => void bulk.updateSelectedModality(modality)}
            onClearSelection={clearSelection}
            bulkUpdating={bulk.bulkUpdating}
            selectionScope="explicit"
            statusOptions={selectedInPeriod.length > 0 ? bulkStatusOptions(selectedInPeriod) : ['cancelled']}
            onApplyStatus={(status) => void bulk.updateSelectedStatus(status)}
            onResetBilling={() => setResetConfirmOpen(true)}
          />
        ) : null}
        {body}
        <CalendarConflictsPanel />
      </div>
      <SessionFormDialog controller={form} paymentMethods={paymentMethods} />
      <ConfirmDialog
        open={reschedule !== null}
        title={t('agenda.reschedule.title')}
        description={
          reschedule ? (
            <span className="stack-4">
              <span>{reschedule.session.patient_display_name}</span>
              <span>
                {side(oldStart)} → {side(newStart)}
              </span>
            </span>
          ) : undefined
        }
        confirmLabel={t('agenda.reschedule.confirm')}
        cancelLabel={t('common.cancel')}
        isConfirming={confirming}
        onCancel={() => setReschedule(null)}
        onConfirm={() => void confirmReschedule()}
      />
      <ConfirmDialog
        open={resetConfirmOpen}
        title={t('sessions.bulk.reset_billing.confirm_title')}
        description={t('sessions.bulk.reset_billing.confirm_desc', { count: selection.size })}
        confirmLabel={t('sessions.actions.reset_billing')}
        cancelLabel={t('common.cancel')}
        onCancel={() => setResetConfirmOpen(false)}
        onConfirm={() => {
          setResetConfirmOpen(false);
          void bulk.resetSelectedBilling();
        }}
      />
    </div>
  );
}
