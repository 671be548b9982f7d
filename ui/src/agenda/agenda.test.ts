import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ExternalCalendarEvent, SessionListItem } from '@/api/contract.gen';
import {
  blockGeometry,
  colorStyle,
  eventSpan,
  formatHours,
  hhmm,
  layoutDay,
  limitOverlapsWithCancelled,
  navigatePeriod,
  periodOf,
  periodStats,
  readAgendaPrefs,
  sessionSpan,
  snapSlot,
} from './agenda';

let nextId = 1;
const session = (date_start: string, duration_min: number, status = 'to_do'): SessionListItem => ({
  session_id: nextId++,
  patient_id: 1,
  patient_display_name: 'Ana Roy',
  patient_first_name: 'Ana',
  patient_last_name: 'Roy',
  date_start,
  duration_min,
  motive: 'follow_up',
  modality: 'in_person',
  status,
  payment_status: 'unpaid',
  billing_status: 'pending',
  email_status: null,
  email_sent_at: null,
  invoice_number: null,
  invoice_file_path: null,
  tariff_id: null,
  tariff_label: null,
  tariff_amount: null,
  tariff_amount_minor: null,
  billed_amount_minor: null,
  currency: 'EUR',
  payment_method: null,
});
const event = (id: string, dtstart: string, dtend: string, all_day = false): ExternalCalendarEvent => ({
  id,
  agenda_id: 'a',
  uid: id,
  summary: id,
  dtstart,
  dtend,
  all_day,
  status: 'CONFIRMED',
  agenda_name: null,
  agenda_color: null,
});
const local = (y: number, m: number, d: number) => new Date(y, m - 1, d);
const key = (d: Date) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;

describe('periods and navigation', () => {
  it.each([
    ['week of a Sunday', 'week', local(2026, 3, 8), '2026-3-2', '2026-3-8'],
    ['week of a Monday', 'week', local(2026, 3, 2), '2026-3-2', '2026-3-8'],
    ['month', 'month', local(2026, 2, 14), '2026-2-1', '2026-2-28'],
    ['day', 'day', local(2026, 2, 14), '2026-2-14', '2026-2-14'],
  ] as const)('%s', (_name, view, current, first, last) => {
    const period = periodOf(view, current);
    expect([key(period.first), key(period.last)]).toEqual([first, last]);
  });

  it('steps months clamped to their last day', () => {
    const february = navigatePeriod('month', local(2026, 1, 31), 1);
    expect(key(february)).toBe('2026-2-28');
    expect(key(navigatePeriod('month', february, 1))).toBe('2026-3-28');
    expect(key(navigatePeriod('week', local(2026, 3, 2), -1))).toBe('2026-2-23');
  });
});

describe('the time grid', () => {
  it('places and sizes blocks from the first hour', () => {
    expect(blockGeometry(sessionSpan(session('2026-03-02T08h15', 45))!, 7)).toEqual({ top: 70, height: 42 });
    expect(blockGeometry(sessionSpan(session('2026-03-02T08h00', 20))!, 7).height).toBe(22);
    expect(blockGeometry(sessionSpan(session('2026-03-02T06h30', 60))!, 7).top).toBe(-28);
  });

  it.each([
    [70, '2026-03-02T08:15'],
    [0, '2026-03-02T07:00'],
    [13 * 56, '2026-03-02T19:00'],
  ])('snaps %d px to %s', (y, slot) => {
    expect(snapSlot(local(2026, 3, 2), y, 7, 20)).toBe(slot);
  });

  it('keeps two of three overlapping sessions when cancelled ones are shown', () => {
    const a = session('2026-03-02T10h00', 60);
    const b = session('2026-03-02T10h15', 60, 'cancelled');
    const c = session('2026-03-02T10h30', 60);
    expect(limitOverlapsWithCancelled([a, b, c], true)).toEqual([a, c]);
    const noShow = session('2026-03-02T12h00', 60, 'no_show');
    expect(limitOverlapsWithCancelled([a, b, noShow], false)).toEqual([a, noShow]);
  });

  it('puts an event beside the session it overlaps and alone elsewhere', () => {
    const s = session('2026-03-02T10h00', 60);
    const overlapping = event('over', new Date(2026, 2, 2, 10, 30).toISOString(), new Date(2026, 2, 2, 11, 30).toISOString());
    const alone = event('alone', new Date(2026, 2, 2, 15).toISOString(), new Date(2026, 2, 2, 16).toISOString());
    const layout = layoutDay([s], [overlapping, alone], true);
    expect(layout.sessions.map((p) => [p.column, p.columns])).toEqual([[0, 2]]);
    expect(layout.events.map((e) => [e.item.id, e.column, e.columns])).toEqual([
      ['over', 1, 2],
      ['alone', 0, 1],
    ]);
  });
});

describe('statistics, colours and preferences', () => {
  it('adds planned and completed minutes', () => {
    const stats = periodStats([session('a', 45), session('b', 45, 'completed'), session('c', 60, 'cancelled')]);
    expect([formatHours(stats.planned), formatHours(stats.completed), formatHours(stats.total)]).toEqual(['0 h 45', '0 h 45', '1 h 30']);
    expect(formatHours(120)).toBe('2 h');
  });

  it('derives the block colours and falls back on a bad colour', () => {
    expect(colorStyle('#488984')).toEqual({ background: 'rgba(72, 137, 132, 0.12)', border: 'rgba(72, 137, 132, 0.5)', text: 'rgb(25, 48, 46)' });
    expect(colorStyle('teal')).toEqual(colorStyle('#488984'));
  });

  it('overlays stored preferences on the defaults', () => {
    expect(readAgendaPrefs('{"startHour":8}')).toMatchObject({ startHour: 8, endHour: 20, showWeekends: true });
    expect(readAgendaPrefs('not json').startHour).toBe(7);
  });
});

// The test runner's own process (the zone of its dates).
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

describe('events across a clock change', () => {
  const previous = env.TZ;
  beforeAll(() => {
    env.TZ = 'Europe/Paris';
  });
  afterAll(() => {
    if (previous === undefined) delete env.TZ;
    else env.TZ = previous;
  });

  it('shows UTC times at their local wall-clock time', () => {
    // The spring night in Paris: 01:30 CET then 03:30 CEST, one hour apart.
    const span = eventSpan(event('night', '2026-03-29T00:30:00Z', '2026-03-29T01:30:00Z'))!;
    expect([hhmm(span.start), hhmm(span.end)]).toEqual(['01:30', '03:30']);
  });
});
