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

// A day in words ("lundi 2 mars 2026"), as a screen reader names it.
export const formatDayInWords = (value: DateInput, code?: string | null) =>
  format(value, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }, code);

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

// ---- typed date and time fields ------------------------------------------
// The browser's own date inputs follow the language of the browser or of
// the system, not the interface's; the interface's date fields are text
// fields that show and read dates in the interface locale instead. Values
// stay in the input forms the screens already use: "2026-03-01" for a day,
// "2026-03-01T14:30" for a day and a time.

type DatePart = 'day' | 'month' | 'year';

interface DateLayout {
  order: DatePart[];
  separator: string;
}

const layouts = new Map<string, DateLayout>();

// The order of day, month and year and the separator of the locale's short
// numeric date (day first and "/" for both interface languages).
function dateLayout(locale: string): DateLayout {
  let layout = layouts.get(locale);
  if (!layout) {
    const parts = new Intl.DateTimeFormat(locale, { day: '2-digit', month: '2-digit', year: 'numeric' }).formatToParts(new Date(2001, 10, 22));
    const order = parts.filter((p) => p.type === 'day' || p.type === 'month' || p.type === 'year').map((p) => p.type as DatePart);
    const separator = parts.find((p) => p.type === 'literal')?.value ?? '/';
    layout = order.length === 3 ? { order, separator } : { order: ['day', 'month', 'year'], separator: '/' };
    layouts.set(locale, layout);
  }
  return layout;
}

const DAY_VALUE = /^(\d{4})-(\d{2})-(\d{2})$/;
const DAY_TIME_VALUE = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/;

function validDay(year: number, month: number, day: number): boolean {
  if (year < 1000 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  return day <= new Date(year, month, 0).getDate();
}

const two = (n: number) => String(n).padStart(2, '0');

// The text a date field shows for its value ("2026-03-01" → "01/03/2026";
// with a time "2026-03-01T14:30" → "01/03/2026 14:30"); an empty or
// unreadable value shows nothing.
export function formatDateFieldText(value: string, withTime: boolean, code?: string | null): string {
  const match = (withTime ? DAY_TIME_VALUE : DAY_VALUE).exec(value);
  if (!match) return '';
  const [, y, mo, d, h, mi] = match;
  const { order, separator } = dateLayout(localeFor(code));
  const part = { day: d!, month: mo!, year: y! };
  const date = order.map((p) => part[p]).join(separator);
  return withTime ? `${date} ${h}:${mi}` : date;
}

// Reads what the practitioner typed in a date field: day, month and year in
// the locale's order, separated by "/", ".", "-" or blanks, the year in four
// digits; with a time, hours and minutes after it ("14:30", "14h30", "14.30"
// or "1430"). The value form itself is read too. Gives the value, or null
// when the text is not a whole, existing date (and time).
export function parseDateFieldText(text: string, withTime: boolean, code?: string | null): string | null {
  const trimmed = text.trim();
  if (withTime) {
    const iso = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}):(\d{2})$/.exec(trimmed);
    if (iso) return parseDateFieldText(iso[1]!, false, code) && Number(iso[2]) < 24 && Number(iso[3]) < 60 ? `${iso[1]}T${iso[2]}:${iso[3]}` : null;
    const split = /^(.*?\d)[\s,]+(\d{1,2})\s*(?:[:hH.]\s*(\d{2})|(\d{2}))\s*$/.exec(trimmed);
    if (!split) return null;
    const day = parseDateFieldText(split[1]!, false, code);
    const hours = Number(split[2]);
    const minutes = Number(split[3] ?? split[4]);
    if (!day || hours > 23 || minutes > 59) return null;
    return `${day}T${two(hours)}:${two(minutes)}`;
  }
  const iso = DAY_VALUE.exec(trimmed);
  if (iso) return validDay(Number(iso[1]), Number(iso[2]), Number(iso[3])) ? trimmed : null;
  const pieces = trimmed.split(/\s*[/.\-\s]\s*/);
  if (pieces.length !== 3 || pieces.some((p) => !/^\d+$/.test(p))) return null;
  const { order } = dateLayout(localeFor(code));
  const value: Record<DatePart, string> = { day: '', month: '', year: '' };
  order.forEach((p, i) => {
    value[p] = pieces[i]!;
  });
  if (value.year.length !== 4 || value.day.length > 2 || value.month.length > 2) return null;
  const [y, m, d] = [Number(value.year), Number(value.month), Number(value.day)];
  return validDay(y, m, d) ? `${value.year}-${two(m)}-${two(d)}` : null;
}
