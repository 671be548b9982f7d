import { describe, expect, it } from 'vitest';
import { patientListItem } from '@/test/rows';
import { avatarColor, patientInitials } from './identity';
import { headerCounts, matchesPatientSearch, pageOf, sortPatients } from './list';
import type { PatientListItem } from './types';

let nextId = 1;
const patient = (first: string, last: string, extra: Partial<PatientListItem> = {}) => patientListItem(nextId++, first, last, extra);
const names = (rows: PatientListItem[]) => rows.map((r) => `${r.preferred_first_name || r.first_name} ${r.last_name}`);

describe('patient list order', () => {
  const rows = [patient('émile', 'ZOLA'), patient('Agnès', 'ÉCHO'), patient('Bob', 'Adam', { preferred_first_name: 'Zed' }), patient('agnes', 'Écho')];

  it('sorts by first part (preferred first name first), ignoring case and accents, ties by id', () => {
    expect(names(sortPatients(rows, 'name', 'asc', 'first_last', 'fr-FR'))).toEqual(['Agnès ÉCHO', 'agnes Écho', 'émile ZOLA', 'Zed Adam']);
    expect(names(sortPatients(rows, 'name', 'desc', 'first_last', 'fr-FR'))).toEqual(['Zed Adam', 'émile ZOLA', 'agnes Écho', 'Agnès ÉCHO']);
  });

  it('sorts by last name first in the last-first order', () => {
    expect(names(sortPatients(rows, 'name', 'asc', 'last_first', 'fr-FR'))).toEqual(['Zed Adam', 'Agnès ÉCHO', 'agnes Écho', 'émile ZOLA']);
  });

  it('keeps patients without a session last in both directions', () => {
    const dated = [
      patient('No', 'Session'),
      patient('Old', 'One', { last_session_date: '2025-01-10T09h00' }),
      patient('New', 'One', { last_session_date: '2026-02-01T14h30' }),
      patient('Also', 'None'),
    ];
    expect(names(sortPatients(dated, 'last_session', 'asc', 'first_last', 'fr-FR'))).toEqual(['Old One', 'New One', 'No Session', 'Also None']);
    expect(names(sortPatients(dated, 'last_session', 'desc', 'first_last', 'fr-FR'))).toEqual(['New One', 'Old One', 'No Session', 'Also None']);
  });
});

describe('patient search', () => {
  const row = patient('Hélène', 'DE VILLIERS', { preferred_first_name: 'Lena' });
  it.each([
    ['helene', true],
    ['VILL', true],
    ['lena', true],
    ['helene de v', true],
    ['de villiers hél', true],
    ['   ', true],
    ['villiers helene', true],
    ['helene lena', false],
    ['marc', false],
  ])('%j matches: %s', (query, expected) => {
    expect(matchesPatientSearch(row, query)).toBe(expected);
  });
});

describe('paging and header figures', () => {
  const many = Array.from({ length: 23 }, (_, i) => patient(`P${i}`, 'X', { session_count: i % 3 }));

  it.each([
    [0, 1, 10, 3],
    [2, 21, 23, 3],
    [9, 21, 23, 3],
  ])('page index %i shows %i-%i of %i pages', (index, from, to, pages) => {
    const page = pageOf(many, index);
    expect([page.from, page.to, page.pageCount]).toEqual([from, to, pages]);
  });

  it('shows one empty page without rows', () => {
    expect(pageOf([], 4)).toMatchObject({ rows: [], pageIndex: 0, pageCount: 1, from: 0, to: 0, total: 0 });
  });

  it('counts patients with at most one session as new', () => {
    expect(headerCounts(many)).toEqual({ total: 23, newCount: 16 });
  });
});

describe('patient identity', () => {
  it('gives each id a stable colour from the four brand colours', () => {
    // The last id overflows 32 bits on the way: the hash wraps as a signed integer.
    expect(['1', '2', '3', '4', '5', '42', '1000', '123456789012'].map(avatarColor)).toEqual([
      'pink',
      'purple',
      'teal',
      'orange',
      'pink',
      'purple',
      'pink',
      'purple',
    ]);
  });

  it('takes the initials from the legal first name and the last name', () => {
    expect(patientInitials({ first_name: 'élise', last_name: 'martin', preferred_first_name: 'Lili' })).toBe('ÉM');
  });
});
