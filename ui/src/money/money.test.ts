import { describe, expect, it } from 'vitest';
import {
  formatAmount,
  formatAmountOrDash,
  formatDecimalOne,
  formatDelta,
  formatInvoiceAmount,
  formatMoney,
  formatNumber,
  inputSeparators,
  isWithinMaxAmount,
  money,
  moneyToMajor,
  normalizeCurrency,
  recordMoney,
  toMoney,
} from './money';

// The characters the locale data puts around French amounts: a narrow
// no-break space between digit groups and a no-break space before the symbol.
const NNBSP = '\u202F';
const NBSP = '\u00A0';

describe('money values', () => {
  it('refuses a non-integer minor amount', () => {
    expect(() => money(12.5, 'EUR')).toThrow('amountMinor must be an integer, got 12.5');
  });

  it.each([
    [1250, 'EUR', 'fr-FR', `12,50${NBSP}€`],
    [1250, 'EUR', 'en-GB', '€12.50'],
    [123456789, 'EUR', 'fr-FR', `1${NNBSP}234${NNBSP}567,89${NBSP}€`],
    [-1250, 'EUR', 'fr-FR', `-12,50${NBSP}€`],
    [1500, 'MGA', 'fr-FR', `1${NNBSP}500${NBSP}MGA`],
    [1500, 'MGA', 'en-GB', `MGA${NBSP}1,500`],
    [9900, 'CHF', 'fr-FR', `99,00${NBSP}CHF`],
  ] as const)('formatMoney(%d %s) in %s', (minor, currency, locale, expected) => {
    expect(formatMoney(money(minor, currency), locale)).toBe(expected);
  });

  it('formatAmount always shows two fraction digits, MGA included', () => {
    expect(formatAmount(1500, { locale: 'fr-FR', currency: 'MGA' })).toBe(`1${NNBSP}500,00${NBSP}MGA`);
    expect(formatAmount(60, { locale: 'fr-FR' })).toBe(`60,00${NBSP}€`);
    expect(formatAmount(1234.5, { locale: 'en-GB', currency: 'EUR' })).toBe('€1,234.50');
  });

  it('formatAmountOrDash gives a dash for no value and the zero for 0', () => {
    expect(formatAmountOrDash(null, { locale: 'fr-FR' })).toBe('—');
    expect(formatAmountOrDash(undefined, { locale: 'fr-FR' })).toBe('—');
    expect(formatAmountOrDash(0, { locale: 'fr-FR' })).toBe(`0,00${NBSP}€`);
  });

  it('formats plain numbers, one-decimal figures and deltas', () => {
    expect(formatNumber(12345.678, { locale: 'fr-FR' })).toBe(`12${NNBSP}345,678`);
    expect(formatDecimalOne(42, { locale: 'fr-FR' })).toBe('42,0');
    expect(formatDecimalOne(12.25, { locale: 'en-GB' })).toBe('12.3');
    expect(formatDelta(0, { locale: 'fr-FR' })).toBe(`0${NBSP}%`);
    expect(formatDelta(0.125, { locale: 'fr-FR' })).toBe(`+12,5${NBSP}%`);
    expect(formatDelta(0.125, { locale: 'en-GB' })).toBe('+12.5%');
    expect(formatDelta(-3, { locale: 'en-GB', format: 'absolute' })).toBe('-3');
    expect(formatDelta(0, { locale: 'en-GB', format: 'absolute' })).toBe('0');
  });

  it.each([
    ['EUR', 'EUR'],
    ['MGA', 'MGA'],
    ['USD', 'EUR'],
    ['', 'EUR'],
    [null, 'EUR'],
    [undefined, 'EUR'],
  ])('normalizeCurrency(%j) = %s', (code, expected) => {
    expect(normalizeCurrency(code)).toBe(expected);
  });

  it('converts between major and minor units, halves upwards', () => {
    expect(toMoney(19.99, 'EUR')).toEqual({ amountMinor: 1999, currency: 'EUR' });
    expect(toMoney(0.125, 'EUR')).toEqual({ amountMinor: 13, currency: 'EUR' });
    expect(toMoney(12.5, 'MGA')).toEqual({ amountMinor: 13, currency: 'MGA' });
    expect(toMoney(3, 'XYZ')).toEqual({ amountMinor: 300, currency: 'EUR' });
    expect(moneyToMajor(money(1250, 'EUR'))).toBe(12.5);
    expect(moneyToMajor(money(1250, 'MGA'))).toBe(1250);
  });

  it('keeps the bound inclusive', () => {
    expect(isWithinMaxAmount(money(100000, 'EUR'))).toBe(true);
    expect(isWithinMaxAmount(money(100001, 'EUR'))).toBe(false);
    expect(isWithinMaxAmount(money(5_000_000, 'MGA'))).toBe(true);
  });

  it('writes invoice amounts the French way in the session currency', () => {
    expect(formatInvoiceAmount('60.00')).toBe(`60,00${NBSP}€`);
    expect(formatInvoiceAmount(60, 'EUR')).toBe(`60,00${NBSP}€`);
    expect(formatInvoiceAmount('80.50', 'CHF')).toBe(`80,50${NBSP}CHF`);
    expect(formatInvoiceAmount('45000.00', 'MGA')).toBe(`45${NNBSP}000${NBSP}MGA`);
    expect(formatInvoiceAmount('not a number', 'CHF')).toBe(`0,00${NBSP}CHF`);
  });

  it('takes the separators of amount inputs from the locale', () => {
    expect(inputSeparators('fr-FR')).toEqual({ decimalSeparator: ',', thousandSeparator: NNBSP });
    expect(inputSeparators('en-GB')).toEqual({ decimalSeparator: '.', thousandSeparator: ',' });
  });

  it('prefers the minor amount of a record', () => {
    expect(recordMoney(1999, 20, 'EUR')).toEqual({ amountMinor: 1999, currency: 'EUR' });
    expect(recordMoney(null, 19.99, 'CHF')).toEqual({ amountMinor: 1999, currency: 'CHF' });
  });
});
