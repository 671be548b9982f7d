import { useMemo } from 'react';
import { useLanguage } from '@/i18n/react';
import { localeFor } from '@/i18n/i18n';
import { formatDateShort, formatDateTime, formatMonthYear, formatTime, type DateInput } from '@/i18n/dates';
import {
  formatAmount,
  formatAmountOrDash,
  formatDecimalOne,
  formatDelta,
  formatMoney,
  formatNumber,
  type Money,
} from './money';

export interface Formatters {
  locale: string;
  money: (value: number, currency?: string | null) => string;
  moneyOrDash: (value: number | null | undefined, currency?: string | null) => string;
  number: (value: number) => string;
  percent: (value: number) => string;
  delta: (value: number, format?: string) => string;
  date: (value: DateInput) => string;
  time: (value: DateInput) => string;
  dateTime: (value: DateInput) => string;
  monthLong: (value: DateInput) => string;
}

// The shared formatters bound to the interface language; rebuilt only when
// the language changes.
export function useFormatters(): Formatters {
  const language = useLanguage();
  return useMemo(() => {
    const locale = localeFor(language);
    return {
      locale,
      money: (value, currency) => formatAmount(value, { locale, currency }),
      moneyOrDash: (value, currency) => formatAmountOrDash(value, { locale, currency }),
      number: (value) => formatNumber(value, { locale }),
      percent: (value) => formatDecimalOne(value, { locale }),
      delta: (value, format) => formatDelta(value, { locale, format }),
      date: (value) => formatDateShort(value, language),
      time: (value) => formatTime(value, language),
      dateTime: (value) => formatDateTime(value, language),
      monthLong: (value) => formatMonthYear(value, language),
    };
  }, [language]);
}

// An amount with tabular digits, so that amounts in a column line up.
export function MoneyText({ money, className }: { money: Money; className?: string }) {
  const { locale } = useFormatters();
  return <span className={['tabular-nums', className].filter(Boolean).join(' ')}>{formatMoney(money, locale)}</span>;
}
