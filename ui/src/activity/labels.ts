import { localeFor } from '@/i18n/i18n';

// The core names the buckets of its revenue figures and the months of its
// no-show rates in fixed words (English weekdays, "W" and the week of the
// month, French months); the screens show them in the interface's language.

type Translate = (key: string, values?: Record<string, string | number>) => string;

const CORE_WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const WEEKDAY_KEYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];
const CORE_MONTHS_SHORT = ['Janv', 'Févr', 'Mars', 'Avr', 'Mai', 'Juin', 'Juil', 'Août', 'Sept', 'Oct', 'Nov', 'Déc'];
const CORE_MONTHS = ['Janvier', 'Février', 'Mars', 'Avril', 'Mai', 'Juin', 'Juillet', 'Août', 'Septembre', 'Octobre', 'Novembre', 'Décembre'];

function monthName(month: number, style: 'short' | 'long', language: string): string {
  const text = new Intl.DateTimeFormat(localeFor(language), { month: style }).format(new Date(2000, month, 1));
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A revenue bucket's label: a weekday, a week of the month or a month.
export function bucketLabel(label: string, t: Translate, language: string): string {
  const weekday = CORE_WEEKDAYS.indexOf(label);
  if (weekday >= 0) return t(`agenda.day.${WEEKDAY_KEYS[weekday]}`);
  const week = /^W(\d+)$/.exec(label);
  if (week) return t('activity_tracking.bucket.week', { n: week[1]! });
  const month = CORE_MONTHS_SHORT.indexOf(label);
  // The core's month abbreviations are already French.
  if (month >= 0 && language !== 'fr') return monthName(month, 'short', language);
  return label;
}

// A no-show rate's month ("Février 2026").
export function monthYearLabel(label: string, language: string): string {
  const found = /^(\S+) (\d{4})$/.exec(label);
  const month = found ? CORE_MONTHS.indexOf(found[1]!) : -1;
  if (month < 0 || language === 'fr') return label;
  return `${monthName(month, 'long', language)} ${found![2]}`;
}
