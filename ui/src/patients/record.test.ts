import { describe, expect, it } from 'vitest';
import { averageSessionInterval, newSessionHref, sessionProfileHref, statusOf } from './record';
import type { PatientSessionTimelineEntry } from './types';

const entry = (date: string, status?: string): PatientSessionTimelineEntry => ({ session_id: 1, date_start: date, status });

describe('average time between sessions', () => {
  it.each<[string, string[], number | null]>([
    ['one session', ['2026-03-01T10h00'], null],
    ['two sessions a month apart', ['2026-03-31T10h00', '2026-03-01T10h00'], 30],
    ['three sessions 10 and 20 days apart', ['2026-03-31T10h00', '2026-03-21T10h00', '2026-03-01T10h00'], 15],
    ['an unreadable date', ['2026-03-31T10h00', 'soon'], null],
    ['the newest not after the oldest', ['2026-03-01T10h00', '2026-03-01T10h00'], null],
  ])('%s', (_label, dates, expected) => {
    expect(averageSessionInterval(dates.map((d) => entry(d)))).toBe(expected);
  });
});

describe('session status pills', () => {
  it.each([
    ['completed', 'completed', 'success'],
    ['cancelled', 'cancelled', 'neutral'],
    ['no_show', 'no_show', 'danger'],
    ['to_do', 'to_do', 'info'],
    [undefined, 'to_do', 'info'],
    ['archived', 'to_do', 'info'],
  ])('%s shows as %s', (status, key, tone) => {
    expect(statusOf(entry('2026-03-01T10h00', status))).toEqual({ key: `patients.overview.status.${key}`, tone });
  });
});

describe('links to the sessions screen', () => {
  it('asks the sessions screen to plan a session for the patient, over its default list', () => {
    const url = new URL(newSessionHref('17'), 'http://x');
    expect(url.pathname).toBe('/sessions');
    expect(Object.fromEntries(url.searchParams)).toEqual({ sortBy: 'date', sortOrder: 'desc', page: '1', action: 'create', patientId: '17' });
  });

  it('opens a session profile with the default list behind it', () => {
    expect(sessionProfileHref(5)).toBe('/sessions/5?sortBy=date&sortOrder=desc&page=1');
  });
});
