import type { ReactNode } from 'react';
import { Field, Select } from '@/components/ui';
import { useT } from '@/i18n/react';
import { currencies, MoneyInput, type CurrencyCode } from '@/money';

const CURRENCY_CODES = Object.keys(currencies) as CurrencyCode[];

export interface TariffMoneyFieldsProps {
  ids: Readonly<{ currency: string; amount: string }>;
  amountLabel: string;
  currency: CurrencyCode;
  // The amount in minor units of the currency.
  amountMinor: number;
  onCurrencyChange: (currency: CurrencyCode) => void;
  onAmountChange: (amountMinor: number) => void;
  disabled?: boolean;
  // What is wrong with the amount, shown under it and tied to it.
  amountError?: ReactNode;
  // The grid the two fields sit in.
  className: string;
}

// A tariff's currency and amount side by side.
export function TariffMoneyFields({
  ids,
  amountLabel,
  currency,
  amountMinor,
  onCurrencyChange,
  onAmountChange,
  disabled,
  amountError,
  className,
}: TariffMoneyFieldsProps) {
  const t = useT();
  return (
    <div className={className}>
      <Field id={ids.currency} label={t('tariffs.form.currency')}>
        <Select value={currency} disabled={disabled} onChange={(event) => onCurrencyChange(event.target.value as CurrencyCode)}>
          {CURRENCY_CODES.map((code) => (
            <option key={code} value={code}>
              {code}
            </option>
          ))}
        </Select>
      </Field>
      <Field id={ids.amount} label={amountLabel} error={amountError || null}>
        <MoneyInput currency={currency} valueMinor={amountMinor} onValueMinorChange={onAmountChange} disabled={disabled} />
      </Field>
    </div>
  );
}
