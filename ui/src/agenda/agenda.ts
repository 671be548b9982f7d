// The agenda's arithmetic: periods, navigation, the time grid's geometry and
// overlap layout, snapping, statistics and colours. Everything in local time.
import { parseDateValue } from '@/i18n/dates';
import type { ExternalCalendarEvent, SessionListItem } from '@/api/contract.gen';
import { UNKNOWN_ERROR } from '@/api/errors';
import { bulkResultToast, type BulkOutcomeTexts } from '@/sessions/bulk';

export type AgendaView = 'day' | 'week' | 'month';

export const HOUR_ROW_HEIGHT = 56;
export const SLOT_MINUTES = 15;
export const DRAG_THRESHOLD = 5;
export const MIN_BLOCK_HEIGHT = 22;
export const TIME_LINE_MIN_HEIGHT = 36;

export interface AgendaDisplayPrefs {
  followUpColor: string;
  newPatientColor: string;
  cancelledColor: string;
  externalEventColor: string;
  showWeekends: boolean;
  startHour: number;
  endHour: number;
  defaultSessionDurationMin: number;
}

export const DEFAULT_AGENDA_PREFS: Readonly<AgendaDisplayPrefs> = Object.freeze({
  followUpColor: '#488984',
  newPatientColor: '#9C559C',
  cancelledColor: '#E64D74',
  externalEventColor: '#EA9D52',
  showWeekends: true,
  startHour: 7,
  endHour: 20,
  defaultSessionDurationMin: 45,
});

// The stored text overlaid on the defaults, member by member; anything that
// is not a JSON object gives the defaults.
export function readAgendaPrefs(text: string | null | undefined): AgendaDisplayPrefs {
  if (!text) return { ...DEFAULT_AGENDA_PREFS };
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return { ...DEFAULT_AGENDA_PREFS };
    return { ...DEFAULT_AGENDA_PREFS, ...(parsed as Partial<AgendaDisplayPrefs>) };
  } catch {
    return { ...DEFAULT_AGENDA_PREFS };
  }
}

const pad = (n: number) => String(n).padStart(2, '0');

export const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
export const addDays = (d: Date, days: number) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + days);
export const dayKey = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// Monday of the week holding `d` (a Sunday belongs to the week begun six
// days earlier).
export function mondayOf(d: Date): Date {
  const day = startOfDay(d);
  return addDays(day, -((day.getDay() + 6) % 7));
}

export function periodOf(view: AgendaView, current: Date): { first: Date; last: Date } {
  if (view === 'day') return { first: startOfDay(current), last: startOfDay(current) };
  if (view === 'week') {
    const first = mondayOf(current);
    return { first, last: addDays(first, 6) };
  }
  return {
    first: new Date(current.getFullYear(), current.getMonth(), 1),
    last: new Date(current.getFullYear(), current.getMonth() + 1, 0),
  };
}

// One step back (-1) or forward (+1); a month step keeps the day, clamped to
// the target month's last day.
export function navigatePeriod(view: AgendaView, current: Date, step: -1 | 1): Date {
  if (view === 'day') return addDays(current, step);
  if (view === 'week') return addDays(current, 7 * step);
  const target = new Date(current.getFullYear(), current.getMonth() + step, 1);
  const lastDay = new Date(target.getFullYear(), target.getMonth() + 1, 0).getDate();
  return new Date(target.getFullYear(), target.getMonth(), Math.min(current.getDate(), lastDay), current.getHours(), current.getMinutes());
}

// The days a grid shows.
export function gridDays(view: AgendaView, current: Date, showWeekends: boolean): Date[] {
  if (view === 'day') return [startOfDay(current)];
  const { first } = periodOf('week', current);
  const days = Array.from({ length: 7 }, (_, i) => addDays(first, i));
  return showWeekends ? days : days.slice(0, 5);
}

// The month grid's weeks, Monday first, from the week of the 1st to the week
// of the last day.
export function monthWeeks(current: Date, showWeekends: boolean): Date[][] {
  const { first, last } = periodOf('month', current);
  const weeks: Date[][] = [];
  for (let monday = mondayOf(first); monday <= last; monday = addDays(monday, 7)) {
    const week = Array.from({ length: 7 }, (_, i) => addDays(monday, i));
    weeks.push(showWeekends ? week : week.slice(0, 5));
  }
  return weeks;
}

export interface Span {
  start: number; // ms
  end: number; // ms
}

export function sessionSpan(s: Pick<SessionListItem, 'date_start' | 'duration_min'>): Span | null {
  const start = parseDateValue(s.date_start);
  if (!start) return null;
  return { start: start.getTime(), end: start.getTime() + s.duration_min * 60_000 };
}

export function eventSpan(e: Pick<ExternalCalendarEvent, 'dtstart' | 'dtend'>): Span | null {
  const start = parseDateValue(e.dtstart);
  const end = parseDateValue(e.dtend);
  if (!start || !end) return null;
  return { start: start.getTime(), end: end.getTime() };
}

const overlap = (a: Span, b: Span) => a.start < b.end && b.start < a.end;

// Whether a span starting on `day` meets the visible hours.
export function inVisibleHours(span: Span, startHour: number, endHour: number): boolean {
  const start = new Date(span.start);
  const hour = start.getHours() + start.getMinutes() / 60;
  return hour + (span.end - span.start) / 3_600_000 > startHour && hour < endHour;
}

const isCancelled = (s: Pick<SessionListItem, 'status'>) => s.status === 'cancelled';

// Clusters of items linked by chains of overlaps, in the order of each
// cluster's first member.
function clusters<X extends { span: Span }>(items: readonly X[]): X[][] {
  const groups: X[][] = [];
  for (const entry of items) {
    const linked = groups.filter((g) => g.some((other) => overlap(other.span, entry.span)));
    if (linked.length === 0) {
      groups.push([entry]);
      continue;
    }
    const [target, ...rest] = linked;
    target!.push(entry);
    for (const g of rest) {
      target!.push(...g);
      groups.splice(groups.indexOf(g), 1);
    }
  }
  return groups;
}

// With cancelled sessions shown, at most two sessions per cluster of
// overlapping ones: its first two not cancelled, then cancelled ones up to
// two in all. Hidden: every session but the cancelled ones.
export function limitOverlapsWithCancelled<T extends Pick<SessionListItem, 'status' | 'date_start' | 'duration_min'>>(
  sessions: readonly T[],
  showCancelled: boolean,
): T[] {
  if (!showCancelled) return sessions.filter((s) => !isCancelled(s));
  const timed = sessions.flatMap((item) => {
    const span = sessionSpan(item);
    return span ? [{ item, span }] : [];
  });
  const out: T[] = [];
  for (const group of clusters(timed)) {
    const order = timed.filter((t) => group.includes(t));
    const kept = order.filter((t) => !isCancelled(t.item)).slice(0, 2);
    const cancelled = order.filter((t) => isCancelled(t.item)).slice(0, Math.max(0, 2 - kept.length));
    out.push(...kept.map((t) => t.item), ...cancelled.map((t) => t.item));
  }
  return out;
}

export interface Placed<T> {
  item: T;
  span: Span;
  column: number;
  columns: number;
}

// Columns for overlapping sessions: each takes the smallest column free of
// the already placed ones it overlaps; a cluster's width is the most of its
// sessions running at one instant.
export function layoutOverlapColumns<T extends Pick<SessionListItem, 'session_id' | 'date_start' | 'duration_min'>>(
  sessions: readonly T[],
): Placed<T>[] {
  const timed = sessions
    .flatMap((item) => {
      const span = sessionSpan(item);
      return span ? [{ item, span }] : [];
    })
    .sort((a, b) => a.span.start - b.span.start || String(a.item.session_id).localeCompare(String(b.item.session_id)));
  const placed: Placed<T>[] = [];
  for (const t of timed) {
    const used = new Set(placed.filter((p) => overlap(p.span, t.span)).map((p) => p.column));
    let column = 0;
    while (used.has(column)) column += 1;
    placed.push({ ...t, column, columns: 1 });
  }
  for (const group of clusters(placed)) {
    const marks = group.flatMap((p) => [
      { at: p.span.start, delta: 1 },
      { at: p.span.end, delta: -1 },
    ]);
    marks.sort((a, b) => a.at - b.at || a.delta - b.delta);
    let running = 0;
    let most = 1;
    for (const m of marks) {
      running += m.delta;
      most = Math.max(most, running);
    }
    for (const p of group) p.columns = most;
  }
  return placed;
}

export interface DayLayout<S, E> {
  sessions: Placed<S>[];
  events: { item: E; span: Span; column: number; columns: number }[];
}

// A day column: sessions limited and laid out, timed events beside them (the
// right half when they overlap a session that is not cancelled).
export function layoutDay<S extends SessionListItem, E extends ExternalCalendarEvent>(
  sessions: readonly S[],
  events: readonly E[],
  showCancelled: boolean,
): DayLayout<S, E> {
  const placed = layoutOverlapColumns(limitOverlapsWithCancelled(sessions, showCancelled));
  const laidEvents = events.flatMap((item) => {
    if (item.all_day) return [];
    const span = eventSpan(item);
    if (!span) return [];
    const beside = placed.some((p) => !isCancelled(p.item) && overlap(p.span, span));
    return [{ item, span, column: beside ? 1 : 0, columns: beside ? 2 : 1 }];
  });
  const rightEvents = laidEvents.filter((e) => e.column === 1);
  const drawn = placed.filter((p) => !(isCancelled(p.item) && p.column === 1 && rightEvents.some((e) => overlap(e.span, p.span))));
  for (const p of drawn) {
    if (rightEvents.some((e) => overlap(e.span, p.span))) p.columns = 2;
  }
  return { sessions: drawn, events: laidEvents };
}

export function blockGeometry(span: Span, startHour: number): { top: number; height: number } {
  const start = new Date(span.start);
  const top = (((start.getHours() - startHour) * 60 + start.getMinutes()) / 60) * HOUR_ROW_HEIGHT;
  const height = Math.max(((span.end - span.start) / 3_600_000) * HOUR_ROW_HEIGHT, MIN_BLOCK_HEIGHT);
  return { top, height };
}

// The slot a pointer `y` px below a day column's top falls on, as
// "YYYY-MM-DDTHH:MM".
export function snapSlot(day: Date, y: number, startHour: number, endHour: number): string {
  const minutes = Math.round(((y / HOUR_ROW_HEIGHT) * 60) / SLOT_MINUTES) * SLOT_MINUTES;
  const total = startHour * 60 + minutes;
  const hour = Math.min(Math.max(Math.floor(total / 60), startHour), endHour - 1);
  const minute = ((total % 60) + 60) % 60;
  return `${dayKey(day)}T${pad(hour)}:${pad(minute)}`;
}

// "1 h 30", "2 h", "0 h 45".
export function formatHours(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m === 0 ? `${h} h` : `${h} h ${pad(m)}`;
}

export function periodStats(sessions: readonly Pick<SessionListItem, 'status' | 'duration_min'>[]) {
  const sum = (status: string) => sessions.filter((s) => s.status === status).reduce((acc, s) => acc + s.duration_min, 0);
  const planned = sum('to_do');
  const completed = sum('completed');
  return { planned, completed, total: planned + completed };
}

// Background, border and text colours of a chip or event block.
export function colorStyle(color: string): { background: string; border: string; text: string } {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color);
  const [r, g, b] = match ? [1, 2, 3].map((i) => Number.parseInt(match[i]!, 16)) : [72, 137, 132];
  return {
    background: `rgba(${r}, ${g}, ${b}, 0.12)`,
    border: `rgba(${r}, ${g}, ${b}, 0.5)`,
    text: `rgb(${Math.round(r! * 0.35)}, ${Math.round(g! * 0.35)}, ${Math.round(b! * 0.35)})`,
  };
}

export function sessionColor(s: Pick<SessionListItem, 'status' | 'motive'>, prefs: AgendaDisplayPrefs): string {
  if (s.status === 'cancelled' || s.status === 'no_show') return prefs.cancelledColor;
  return s.motive === 'new_patient' ? prefs.newPatientColor : prefs.followUpColor;
}

// The request bounds of a period's external events: local midnight of the
// first day to the last millisecond of the last, as UTC texts.
export function eventRange(first: Date, last: Date): { from: string; to: string } {
  const from = startOfDay(first);
  const to = new Date(last.getFullYear(), last.getMonth(), last.getDate(), 23, 59, 59, 999);
  return { from: from.toISOString(), to: to.toISOString() };
}

export const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

// The next full hour from `now`.
export function nextFullHour(now: Date = new Date()): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours() + 1, 0);
  return `${dayKey(d)}T${pad(d.getHours())}:00`;
}

// The agenda's words for the end of a bulk change: how many sessions changed,
// how many a status change could not change, or the failure's own message;
// resetting the billing speaks as it does on the sessions list.
export const AGENDA_BULK_TEXTS: BulkOutcomeTexts = {
  payment: (count) => ({ tone: 'success', key: 'agenda.bulk.success', values: { count } }),
  result: (kind, result) =>
    kind === 'reset_billing'
      ? bulkResultToast(kind, result)
      : { tone: 'success', key: 'agenda.bulk.success', values: { count: Number(result?.updated ?? 0) } },
  status: (outcomes, selected) => {
    const failed = outcomes.filter((o) => o.status === 'rejected').length;
    if (failed > 0) return { tone: 'warning', key: 'agenda.bulk.partial_failure', values: { count: failed } };
    return { tone: 'success', key: 'agenda.bulk.success', values: { count: selected } };
  },
  failure: (error) => {
    const message = error instanceof Error ? error.message : '';
    return message === '' || message === UNKNOWN_ERROR ? 'agenda.bulk.error' : message;
  },
};
