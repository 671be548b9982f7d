import { localeFor } from '@/i18n/i18n';

// Every rule for showing and entering amounts of money. Amounts are integer
// minor units beside a currency code; formatting follows the locale's own
// rules (grouping, symbol position and spacing) and only the fraction digits
// are fixed here.

export const currencies = {
  EUR: { code: 'EUR', decimals: 2 },
  CHF: { code: 'CHF', decimals: 2 },
  MGA: { code: 'MGA', decimals: 0 },
} as const;

export type CurrencyCode = keyof typeof currencies;
export const DEFAULT_CURRENCY: CurrencyCode = 'EUR';

// Largest amount a form accepts, in major units (inclusive).
export const maxAmountByCurrency: Readonly<Record<CurrencyCode, number>> = { EUR: 1000, CHF: 1000, MGA: 5_000_000 };

export interface Money {
  readonly amountMinor: number;
  readonly currency: CurrencyCode;
}

export function normalizeCurrency(code: string | null | undefined): CurrencyCode {
  return code != null && Object.hasOwn(currencies, code) ? (code as CurrencyCode) : DEFAULT_CURRENCY;
}

export function currencyDecimals(code: CurrencyCode): number {
  return currencies[code].decimals;
}

export function money(amountMinor: number, currency: CurrencyCode): Money {
  if (!Number.isInteger(amountMinor)) throw new Error(`amountMinor must be an integer, got ${amountMinor}`);
  return Object.freeze({ amountMinor, currency });
}

export function moneyToMajor(value: Money): number {
  return value.amountMinor / 10 ** currencyDecimals(value.currency);
}

// Rounds to the nearest minor unit, halves upwards.
export function toMoney(amount: number, currency: string | null | undefined): Money {
  const code = normalizeCurrency(currency);
  return money(Math.floor(amount * 10 ** currencyDecimals(code) + 0.5), code);
}

export function isWithinMaxAmount(value: Money): boolean {
  return moneyToMajor(value) <= maxAmountByCurrency[value.currency];
}

// Built per call: used for single values.
export function formatMoney(value: Money, locale: string = localeFor()): string {
  const decimals = currencyDecimals(value.currency);
  return new Intl.NumberFormat(locale, {
    style: 'currency',
    currency: value.currency,
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
  }).format(moneyToMajor(value));
}

// Formatters called per table cell are built once per locale and purpose.
const formatterCache = new Map<string, Intl.NumberFormat>();

function cached(locale: string, purpose: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const key = `${locale}|${purpose}`;
  let formatter = formatterCache.get(key);
  if (!formatter) {
    formatter = new Intl.NumberFormat(locale, options);
    formatterCache.set(key, formatter);
  }
  return formatter;
}

export interface FormatOptions {
  locale?: string;
  currency?: string | null;
}

export function formatAmount(value: number, options: FormatOptions = {}): string {
  const locale = options.locale ?? localeFor();
  const currency = options.currency || DEFAULT_CURRENCY;
  return cached(locale, `money:${currency}`, { style: 'currency', currency, minimumFractionDigits: 2 }).format(value);
}

export function formatAmountOrDash(value: number | null | undefined, options: FormatOptions = {}): string {
  return value == null ? '—' : formatAmount(value, options);
}

export function formatNumber(value: number, options: { locale?: string } = {}): string {
  return cached(options.locale ?? localeFor(), 'number', {}).format(value);
}

// A plain decimal with one fraction digit, no scaling and no percent sign.
export function formatDecimalOne(value: number, options: { locale?: string } = {}): string {
  return cached(options.locale ?? localeFor(), 'percent-decimal', {
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
  }).format(value);
}

export function formatDelta(value: number, options: { format?: string; locale?: string } = {}): string {
  const locale = options.locale ?? localeFor();
  if ((options.format ?? 'percent') === 'percent') {
    return cached(locale, 'delta-percent', { style: 'percent', maximumFractionDigits: 1, signDisplay: 'exceptZero' }).format(value);
  }
  return cached(locale, 'delta-absolute', { signDisplay: 'exceptZero' }).format(value);
}

const separatorCache = new Map<string, { decimalSeparator: string; thousandSeparator: string }>();

// The separators amount inputs use, from the locale's writing of 1000.1.
export function inputSeparators(locale: string = localeFor()): { decimalSeparator: string; thousandSeparator: string } {
  let found = separatorCache.get(locale);
  if (!found) {
    const parts = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).formatToParts(1000.1);
    found = {
      decimalSeparator: parts.find((p) => p.type === 'decimal')?.value ?? '.',
      thousandSeparator: parts.find((p) => p.type === 'group')?.value ?? ' ',
    };
    separatorCache.set(locale, found);
  }
  return found;
}

// Invoices are always written the French way, whatever the interface
// language, in the session's currency (euros when none is known).
export function formatInvoiceAmount(value: number | string, currency: string | null = null): string {
  const amount = Number(value);
  return formatMoney(toMoney(Number.isFinite(amount) ? amount : 0, currency), 'fr-FR');
}

export function formatEuroAmount(value: number): string {
  return formatMoney(money(Math.round(value * 100), 'EUR'));
}

// The amount of a record from the core: the minor amount when present
// (authoritative), else the major amount converted.
export function recordMoney(minor: number | null | undefined, major: number | null | undefined, currency: string | null | undefined): Money {
  const code = normalizeCurrency(currency);
  if (typeof minor === 'number' && Number.isInteger(minor)) return money(minor, code);
  return toMoney(major ?? 0, code);
}
