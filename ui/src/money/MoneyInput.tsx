import { forwardRef, useState, type ChangeEvent, type InputHTMLAttributes } from 'react';
import { Input } from '@/components/ui/input';
import { useLanguage } from '@/i18n/react';
import { localeFor } from '@/i18n/i18n';
import { currencyDecimals, inputSeparators, type CurrencyCode } from './money';

// What a typed text means for an amount field: the text to show while the
// field is being edited and the amount in minor units it stands for.
export interface ParsedAmount {
  text: string;
  amountMinor: number;
}

// Reads what the practitioner typed: grouping and blanks are dropped, a
// minus sign is refused, the locale's decimal separator (and ".", which every
// keyboard has) starts the fraction, which is cut to the currency's
// decimals; a currency without decimals takes no separator at all. An empty
// field is 0.
export function parseAmountInput(raw: string, currency: CurrencyCode, locale: string): ParsedAmount {
  const decimals = currencyDecimals(currency);
  const { decimalSeparator, thousandSeparator } = inputSeparators(locale);
  const decimalChars = new Set([decimalSeparator, '.']);
  decimalChars.delete(thousandSeparator);
  let whole = '';
  let fraction: string | null = null;
  for (const ch of raw) {
    if (ch >= '0' && ch <= '9') {
      if (fraction === null) whole += ch;
      else if (fraction.length < decimals) fraction += ch;
    } else if (decimalChars.has(ch) && decimals > 0 && fraction === null) {
      fraction = '';
    }
  }
  whole = whole.replace(/^0+(?=\d)/, '');
  const text = fraction === null ? whole : `${whole === '' ? '0' : whole}${decimalSeparator}${fraction}`;
  const major = Number(`${whole === '' ? '0' : whole}.${fraction ?? ''}`);
  // The float is scaled back to whole minor units (19.99 -> 1998.999... -> 1999).
  const amountMinor = Number.isFinite(major) ? Math.round(major * 10 ** decimals) : 0;
  return { text, amountMinor };
}

// The resting form of an amount: the locale's grouping and exactly the
// currency's decimals.
export function formatAmountInput(amountMinor: number, currency: CurrencyCode, locale: string): string {
  const decimals = currencyDecimals(currency);
  return new Intl.NumberFormat(locale, {
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
    useGrouping: true,
  }).format(amountMinor / 10 ** decimals);
}

export interface MoneyInputProps
  extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'type' | 'defaultValue'> {
  currency: CurrencyCode;
  valueMinor: number;
  onValueMinorChange: (amountMinor: number) => void;
}

// An amount field in minor units: it shows the major value in the interface
// locale, takes only what the currency allows, and reports every change as
// an integer number of minor units.
export const MoneyInput = forwardRef<HTMLInputElement, MoneyInputProps>(function MoneyInput(
  { currency, valueMinor, onValueMinorChange, onFocus, onBlur, className, ...props },
  ref,
) {
  const locale = localeFor(useLanguage());
  // The typed text while the field has the focus; the formatted value
  // otherwise, so that a value set from outside (a currency change) shows.
  const [editing, setEditing] = useState<string | null>(null);
  const shown = editing ?? formatAmountInput(valueMinor, currency, locale);

  const onChange = (event: ChangeEvent<HTMLInputElement>) => {
    const parsed = parseAmountInput(event.target.value, currency, locale);
    setEditing(parsed.text);
    if (parsed.amountMinor !== valueMinor) onValueMinorChange(parsed.amountMinor);
  };

  return (
    <Input
      {...props}
      ref={ref}
      inputMode={currencyDecimals(currency) > 0 ? 'decimal' : 'numeric'}
      className={['tabular-nums', className].filter(Boolean).join(' ')}
      value={shown}
      onChange={onChange}
      onFocus={(event) => {
        setEditing(valueMinor === 0 ? '' : shown);
        onFocus?.(event);
      }}
      onBlur={(event) => {
        setEditing(null);
        onBlur?.(event);
      }}
    />
  );
});
