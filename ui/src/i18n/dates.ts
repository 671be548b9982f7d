import { localeFor } from './i18n';

// Shared date, time and session-time formatting, in the interface locale
// and the local time zone. An unreadable value never throws.

export type DateInput = Date | string | null | undefined;

const SESSION_FORM = /^(\d{4})-(\d{2})-(\d{2})T(\d{2})h(\d{2})$/;
const ISO_MINUTES = /^(\d{4}-\d{2}-\d{2})T(\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?$/;
const BARE_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
const DAY_BLANK_TIME = /^(\d{4}-\d{2}-\d{2})\s+(\d{2}:\d{2}:\d{2}(?:\.\d+)?)\s*(Z|[+-]\d{2}:?\d{2})?$/i;

const valid = (d: Date) => !Number.isNaN(d.getTime());

function readDate(text: string): Date | null {
  const d = new Date(text);
  return valid(d) ? d : null;
}

export function parseDateValue(value: DateInput): Date | null {
  if (value instanceof Date) return valid(value) ? value : null;
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (text === '') return null;

  const session = SESSION_FORM.exec(text);
  if (session) {
    const [, y, mo, d, h, mi] = session.map(Number) as number[];
    const date = new Date(y!, mo! - 1, d!, h!, mi!, 0, 0);
    const matches =
      date.getFullYear() === y && date.getMonth() === mo! - 1 && date.getDate() === d && date.getHours() === h && date.getMinutes() === mi;
    return matches && h! < 24 && mi! < 60 ? date : null;
  }

  const candidates: string[] = [text];
  const bare = BARE_DAY.exec(text);
  if (bare) candidates.push(`${text}T00:00:00`);
  const blank = DAY_BLANK_TIME.exec(text);
  if (blank) {
    let zone = blank[3] ?? '';
    if (/^[+-]\d{4}$/.test(zone)) zone = `${zone.slice(0, 3)}:${zone.slice(3)}`;
    if (zone.toLowerCase() === 'z') zone = 'Z';
    candidates.push(`${blank[1]}T${blank[2]}${zone}`);
  }
  if (text.includes(' ')) candidates.push(text.replace(' ', 'T'));
  for (const candidate of candidates) {
    const d = readDate(candidate);
    if (d) return d;
  }
  return null;
}

function format(value: DateInput, options: Intl.DateTimeFormatOptions, code?: string | null): string {
  const date = parseDateValue(value);
  if (!date) return '';
  return new Intl.DateTimeFormat(localeFor(code), options).format(date);
}

export const formatDateShort = (value: DateInput, code?: string | null) =>
  format(value, { day: '2-digit', month: '2-digit', year: 'numeric' }, code);

export function formatDateMedium(value: DateInput, code?: string | null): string {
  const text = format(value, { day: 'numeric', month: 'short', year: 'numeric' }, code);
  return text === '' ? '—' : text;
}

export const formatTime = (value: DateInput, code?: string | null) =>
  format(value, { hour: '2-digit', minute: '2-digit' }, code);

export const formatDateTime = (value: DateInput, code?: string | null) =>
  format(value, { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' }, code);

export const formatDateTimeSeconds = (value: DateInput, code?: string | null) =>
  format(
    value,
    { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' },
    code,
  );

export const formatMonthYear = (value: DateInput, code?: string | null) =>
  format(value, { month: 'long', year: 'numeric' }, code);

export const formatMonthName = (value: DateInput, code?: string | null) => format(value, { month: 'long' }, code);

export const formatWeekdayDayMonth = (value: DateInput, code?: string | null) =>
  format(value, { weekday: 'short', day: 'numeric', month: 'short' }, code);

// Seconds since 1970-01-01 UTC; zero, none or an invalid value give none.
export function formatEpochSeconds(
  seconds: number | null | undefined,
  options: { withTime?: boolean; locale?: string | null } = {},
): string | null {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds === 0) return null;
  const date = new Date(seconds * 1000);
  if (!valid(date)) return null;
  const parts: Intl.DateTimeFormatOptions = { day: '2-digit', month: '2-digit', year: 'numeric' };
  if (options.withTime) Object.assign(parts, { hour: '2-digit', minute: '2-digit' });
  return new Intl.DateTimeFormat(localeFor(options.locale), parts).format(date);
}

const pad = (n: number) => String(n).padStart(2, '0');

// The core's stored form of a session start: local wall clock, 2026-03-01T14h30.
export function formatSessionDateStart(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}h${pad(date.getMinutes())}`;
}

export function normalizeSessionDateStart(text: string): string {
  const trimmed = text.trim();
  if (trimmed === '') return '';
  const iso = ISO_MINUTES.exec(trimmed);
  if (iso) return `${iso[1]}T${iso[2]}h${iso[3]}`;
  if (SESSION_FORM.test(trimmed)) return trimmed;
  const date = parseDateValue(trimmed);
  return date ? formatSessionDateStart(date) : '';
}
