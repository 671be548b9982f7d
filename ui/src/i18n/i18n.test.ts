import { afterEach, describe, expect, it } from 'vitest';
import { dictionaries, intlFor, isPlainPattern, localeFor, readStoredLanguage, translate, useLanguageStore } from './i18n';
import {
  formatDateMedium,
  formatDateShort,
  formatEpochSeconds,
  formatTime,
  formatDateFieldText,
  formatWeekdayDayMonth,
  normalizeSessionDateStart,
  parseDateFieldText,
  parseDateValue,
} from './dates';
import { patientDisplayName } from './names';

afterEach(() => {
  window.localStorage.clear();
  useLanguageStore.setState({ language: 'fr' });
});

describe('translate', () => {
  it('fills placeholders in the chosen language', () => {
    expect(translate('fr', 'db.unlock.min_length', { min: 16 })).toBe('Le mot de passe doit contenir au moins 16 caractères.');
    expect(translate('en', 'db.unlock.min_length', { min: 16 })).toBe('Password must be at least 16 characters long.');
  });

  it('passes a text that is not a key through unchanged, or gives the default', () => {
    expect(translate('fr', '[lock_database] cause')).toBe('[lock_database] cause');
    expect(translate('en', 'no.such.key', 'Fallback')).toBe('Fallback');
  });

  it('gives "invalid" for a pattern it cannot format', () => {
    dictionaries.en!['test.broken'] = 'Hello {name';
    try {
      expect(translate('en', 'test.broken', { name: 'x' })).toBe('invalid');
      expect(translate('en', 'common.close')).toBe('Close');
    } finally {
      delete dictionaries.en!['test.broken'];
    }
  });

  it('follows ICU plural and apostrophe rules', () => {
    dictionaries.fr!['test.plural'] = "{count, plural, =0 {aucune séance} one {# séance} other {# séances}} n'ont '{seq}'";
    try {
      expect(translate('fr', 'test.plural', { count: 0 })).toBe("aucune séance n'ont {seq}");
      expect(translate('fr', 'test.plural', { count: 1 })).toBe("1 séance n'ont {seq}");
      expect(translate('fr', 'test.plural', { count: 3 })).toBe("3 séances n'ont {seq}");
    } finally {
      delete dictionaries.fr!['test.plural'];
    }
  });
});

describe('texts taken as they are', () => {
  // A text read without the formatter must be exactly what the formatter
  // would have made of it, for every text of both dictionaries.
  it.each(['fr', 'en'] as const)('gives every plain %s text as the formatter does', (language) => {
    const intl = intlFor(language);
    const plain = Object.entries(dictionaries[language]!).filter(([, pattern]) => isPlainPattern(pattern));
    expect(plain.length).toBeGreaterThan(0);
    for (const [key, pattern] of plain) {
      expect([key, translate(language, key)]).toEqual([key, String(intl.formatMessage({ id: key }))]);
      expect(pattern).toBe(String(intl.formatMessage({ id: key })));
    }
  });

  it.each([
    ["Aujourd'hui", true],
    ['# séances', true],
    ['{count} séances', false],
    ["l''apostrophe", false],
    ['<b>gras</b>', false],
    ["'{'", false],
  ])('reads %j as plain: %s', (pattern, plain) => {
    expect(isPlainPattern(pattern)).toBe(plain);
  });
});

describe('counted texts', () => {
  // One and several, in each language's own words, never "(s)".
  it.each([
    ['fr', 'sessions.actions.bill_success', 1, '1 facture générée.'],
    ['fr', 'sessions.actions.bill_success', 2, '2 factures générées.'],
    ['en', 'sessions.actions.bill_success', 1, '1 invoice generated.'],
    ['en', 'sessions.actions.bill_success', 2, '2 invoices generated.'],
    ['fr', 'sessions.selection.select_all_filtered', 1, 'Sélectionner la séance filtrée'],
    ['fr', 'sessions.selection.select_all_filtered', 25, 'Sélectionner les 25 séances filtrées'],
    ['en', 'sessions.selection.select_all_filtered', 1, 'Select the filtered session'],
    ['en', 'sessions.selection.select_all_filtered', 25, 'Select all 25 filtered sessions'],
  ] as const)('%s %s with %d reads %j', (language, key, count, text) => {
    expect(translate(language, key, { count })).toBe(text);
  });
});

describe('language state', () => {
  it.each([
    [null, null],
    ['en', 'en'],
    ['fr', 'fr'],
    ['de', null],
    ['EN', null],
  ])('stored %j reads as %j', (stored, expected) => {
    if (stored !== null) window.localStorage.setItem('tolvarin.locale', stored);
    expect(readStoredLanguage()).toBe(expected);
  });

  it('maps codes to formatting locales', () => {
    expect(localeFor('fr')).toBe('fr-FR');
    expect(localeFor('en')).toBe('en-GB');
    expect(localeFor('de-CH')).toBe('de-CH');
    useLanguageStore.setState({ language: 'en' });
    expect(localeFor()).toBe('en-GB');
  });
});

describe('dates', () => {
  const march1 = new Date(2026, 2, 1, 14, 30, 5);

  it.each([
    ['fr', '01/03/2026', '1 mars 2026', '14:30', 'dim. 1 mars'],
    ['en', '01/03/2026', '1 Mar 2026', '14:30', 'Sun 1 Mar'],
  ])('formats in %s', (code, short, medium, time, weekday) => {
    expect(formatDateShort(march1, code)).toBe(short);
    expect(formatDateMedium(march1, code)).toBe(medium);
    expect(formatTime(march1, code)).toBe(time);
    expect(formatWeekdayDayMonth(march1, code)).toBe(weekday);
  });

  it('gives an empty text, a dash or none for unreadable values', () => {
    expect(formatDateShort('')).toBe('');
    expect(formatDateMedium('')).toBe('—');
    expect(formatDateMedium('not a date')).toBe('—');
    expect(formatEpochSeconds(0)).toBeNull();
    expect(formatEpochSeconds(null)).toBeNull();
    expect(formatEpochSeconds(Number.NaN)).toBeNull();
  });

  it('formats epoch seconds with and without the time', () => {
    const seconds = new Date(2026, 2, 1, 9, 5).getTime() / 1000;
    expect(formatEpochSeconds(seconds, { locale: 'fr' })).toBe('01/03/2026');
    expect(formatEpochSeconds(seconds, { locale: 'fr', withTime: true })).toBe('01/03/2026 09:05');
  });

  it.each([
    ['2026-03-01T14:30:59', '2026-03-01T14h30'],
    ['2026-03-01T14:30', '2026-03-01T14h30'],
    ['2026-03-01T14h30', '2026-03-01T14h30'],
    ['  ', ''],
    ['no date', ''],
  ])('normalizeSessionDateStart(%j) = %j', (input, expected) => {
    expect(normalizeSessionDateStart(input)).toBe(expected);
  });

  it('reads a date with a blank before the time and an offset without colon', () => {
    expect(parseDateValue('2026-03-01 09:05:00+0100')?.getTime()).toBe(Date.parse('2026-03-01T09:05:00+01:00'));
  });

  // The typed date fields follow the interface's language, whatever the
  // browser's: day first in both, never "03/01/2026" nor "2:30 PM".
  it.each(['fr', 'en'])('shows a date field value day first in %s', (code) => {
    expect(formatDateFieldText('2026-03-01', false, code)).toBe('01/03/2026');
    expect(formatDateFieldText('2026-03-01T14:30', true, code)).toBe('01/03/2026 14:30');
    expect(formatDateFieldText('', true, code)).toBe('');
    expect(formatDateFieldText('2026-03-01', true, code)).toBe('');
  });

  it.each([
    ['01/03/2026', false, '2026-03-01'],
    ['1/3/2026', false, '2026-03-01'],
    ['01.03.2026', false, '2026-03-01'],
    ['01-03-2026', false, '2026-03-01'],
    [' 29/02/2028 ', false, '2028-02-29'],
    ['2026-03-01', false, '2026-03-01'],
    ['29/02/2027', false, null],
    ['31/04/2026', false, null],
    ['01/13/2026', false, null],
    ['01/03/26', false, null],
    ['01/03', false, null],
    ['01/03/2026 14:30', true, '2026-03-01T14:30'],
    ['1/3/2026 9h05', true, '2026-03-01T09:05'],
    ['01/03/2026, 14.30', true, '2026-03-01T14:30'],
    ['01/03/2026 1430', true, '2026-03-01T14:30'],
    ['2026-03-01T14:30', true, '2026-03-01T14:30'],
    ['01/03/2026', true, null],
    ['01/03/2026 24:00', true, null],
    ['01/03/2026 14:60', true, null],
    ['2:30 PM', true, null],
  ])('reads the typed %j (with time: %j) as %j in both languages', (typed, withTime, value) => {
    expect(parseDateFieldText(typed, withTime, 'fr')).toBe(value);
    expect(parseDateFieldText(typed, withTime, 'en')).toBe(value);
  });

  it('reads the session form as local time and refuses impossible dates', () => {
    expect(parseDateValue('2026-03-01T14h30')?.getTime()).toBe(new Date(2026, 2, 1, 14, 30).getTime());
    expect(parseDateValue('2026-02-30T14h30')).toBeNull();
  });
});

describe('patientDisplayName', () => {
  it.each([
    [{ preferred_first_name: 'Lou', first_name: 'Louise', last_name: 'Durand' }, 'first_last', 'Lou Durand'],
    [{ preferred_first_name: 'Lou', first_name: 'Louise', last_name: 'Durand' }, 'last_first', 'Durand Lou'],
    [{ preferred_first_name: '', first_name: 'Louise', last_name: 'Durand' }, 'first_last', 'Louise Durand'],
    [{ first_name: 'Louise', last_name: '' }, 'last_first', 'Louise'],
  ] as const)('%j in the order %s', (patient, order, expected) => {
    expect(patientDisplayName(patient, order)).toBe(expected);
  });
});
