import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { changeLanguage } from '@/i18n/i18n';
import { MoneyInput, parseAmountInput } from './MoneyInput';
import type { CurrencyCode } from './money';

const NNBSP = '\u202F';

afterEach(() => changeLanguage('fr'));

describe('reading a typed amount', () => {
  it.each([
    ['19.99', 'EUR', 'en-GB', '19.99', 1999],
    ['19,99', 'EUR', 'fr-FR', '19,99', 1999],
    ['19.99', 'EUR', 'fr-FR', '19,99', 1999],
    ['-12', 'EUR', 'fr-FR', '12', 1200],
    ['1,234.5', 'CHF', 'en-GB', '1234.5', 123450],
    [`1${NNBSP}234,56`, 'EUR', 'fr-FR', '1234,56', 123456],
    ['12.345', 'EUR', 'en-GB', '12.34', 1234],
    ['', 'EUR', 'fr-FR', '', 0],
    ['007', 'EUR', 'fr-FR', '7', 700],
    [',5', 'EUR', 'fr-FR', '0,5', 50],
    ['12,5', 'MGA', 'fr-FR', '125', 125],
    ['40000', 'MGA', 'en-GB', '40000', 40000],
    ['abc', 'EUR', 'en-GB', '', 0],
  ] as const)('%j in %s (%s) shows %j and means %i', (typed, currency, locale, text, minor) => {
    expect(parseAmountInput(typed, currency, locale)).toEqual({ text, amountMinor: minor });
  });
});

function Harness({ currency, start = 0 }: { currency: CurrencyCode; start?: number }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <label htmlFor="amount">Montant</label>
      <MoneyInput id="amount" currency={currency} valueMinor={value} onValueMinorChange={setValue} />
      <output data-testid="minor">{value}</output>
    </>
  );
}

describe('the amount field', () => {
  it('shows the value with the currency decimals, refuses a minus sign and reports minor units', () => {
    render(<Harness currency="EUR" start={5000} />);
    const field = screen.getByLabelText('Montant');
    expect(field).toHaveValue('50,00');
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: '-19,99' } });
    expect(field).toHaveValue('19,99');
    expect(screen.getByTestId('minor')).toHaveTextContent('1999');
    fireEvent.change(field, { target: { value: '12' } });
    fireEvent.blur(field);
    expect(field).toHaveValue('12,00');
    expect(screen.getByTestId('minor')).toHaveTextContent('1200');
  });

  it('takes no decimals in MGA and groups digits at rest', async () => {
    await changeLanguage('en');
    render(<Harness currency="MGA" />);
    const field = screen.getByLabelText('Montant');
    fireEvent.focus(field);
    expect(field).toHaveValue('');
    fireEvent.change(field, { target: { value: '12.5' } });
    expect(screen.getByTestId('minor')).toHaveTextContent('125');
    fireEvent.change(field, { target: { value: '40000' } });
    fireEvent.blur(field);
    expect(field).toHaveValue('40,000');
    expect(screen.getByTestId('minor')).toHaveTextContent('40000');
  });

  it('reports 0 for an emptied field', () => {
    render(<Harness currency="CHF" start={1250} />);
    const field = screen.getByLabelText('Montant');
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: '' } });
    expect(screen.getByTestId('minor')).toHaveTextContent('0');
  });
});
