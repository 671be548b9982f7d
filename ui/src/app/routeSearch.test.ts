import { describe, expect, it } from 'vitest';
import { cleanAgendaSearch, cleanSessionsSearch, cleanSettingsSearch } from './routeSearch';

const params = (query: string) => new URLSearchParams(query);

describe('route search parameters', () => {
  it.each([
    ['page=0', { page: 1 }],
    ['page=-3', { page: 1 }],
    ['page=abc', { page: 1 }],
    ['page=4', { page: 4 }],
    ['sortBy=amount', { sortBy: 'date' }],
    ['sortBy=patient&sortOrder=asc', { sortBy: 'patient', sortOrder: 'asc' }],
    ['sortOrder=up', { sortOrder: 'desc' }],
    ['hasRemainingMutuelleSlots=no', { hasRemainingMutuelleSlots: '' }],
    ['hasRemainingMutuelleSlots=yes', { hasRemainingMutuelleSlots: 'yes' }],
    ['hasMutuelle=maybe', { hasMutuelle: '' }],
    ['action=import&patientId=12', { action: 'import', patientId: '12' }],
  ])('sessions: %s', (query, expected) => {
    expect(cleanSessionsSearch(params(query))).toMatchObject(expected);
  });

  it('drops an unknown action', () => {
    expect('action' in cleanSessionsSearch(params('action=delete'))).toBe(false);
  });

  it.each([
    ['tab=backup', { tab: 'backup' }],
    ['tab=security', { tab: 'security' }],
    ['tab=unknown', {}],
    ['', {}],
  ])('settings: %j', (query, expected) => {
    expect(cleanSettingsSearch(params(query))).toEqual(expected);
  });

  it.each([
    ['', { view: 'week', showCancelled: false }],
    ['view=month&showCancelled=true', { view: 'month', showCancelled: true }],
    ['view=year&showCancelled=1', { view: 'week', showCancelled: false }],
  ])('agenda: %j', (query, expected) => {
    expect(cleanAgendaSearch(params(query))).toEqual(expected);
  });
});
