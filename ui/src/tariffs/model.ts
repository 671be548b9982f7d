// The tariffs screen's own rules: the order of the cards, the form's values
// and checks, the locks of a tariff, and the texts shown for the core's
// refusals. No rendering here, so each rule is tested on its own.
import { UNKNOWN_ERROR } from '@/api/errors';
import type { CreateTariffInput, TariffRow } from '@/api/tariffs';
import { t as translateNow } from '@/i18n/i18n';
import {
  currencyDecimals,
  maxAmountByCurrency,
  normalizeCurrency,
  type CurrencyCode,
} from '@/money';

// The legacy id of the cancellation tariff the database is seeded with.
export const DEFAULT_CANCELLATION_TARIFF_ID = 'default-cancellation-tariff';
// The label the database seeds it with, shown translated until renamed.
export const SEEDED_CANCELLATION_LABEL = 'Cancellation (default)';

// Changes of a major amount below this are rounding noise, not a new price.
const AMOUNT_EPSILON = 1e-10;

export interface TariffFormValues {
  label: string;
  invoiceLabel: string;
  currency: CurrencyCode;
  amountMinor: number;
  isActive: boolean;
  isCancellation: boolean;
  isDefault: boolean;
}

export const EMPTY_TARIFF_FORM: Readonly<TariffFormValues> = Object.freeze({
  label: '',
  invoiceLabel: '',
  currency: 'EUR',
  amountMinor: 5000,
  isActive: true,
  isCancellation: false,
  isDefault: false,
});

// What the form hands over once its checks pass.
export interface SubmittedTariff {
  label: string;
  invoiceLabel: string | null;
  amountMajor: number;
  amountMinor: number;
  currency: CurrencyCode;
  isActive: boolean;
  isCancellation: boolean;
  isDefault: boolean;
}

export interface TariffLocks {
  isDefaultCancellation: boolean;
  isUsed: boolean;
}

export const NO_LOCKS: Readonly<TariffLocks> = Object.freeze({ isDefaultCancellation: false, isUsed: false });

export function isDefaultCancellationTariff(tariff: Pick<TariffRow, 'legacy_id'>): boolean {
  return tariff.legacy_id === DEFAULT_CANCELLATION_TARIFF_ID;
}

export function tariffLocks(tariff: TariffRow | null | undefined): TariffLocks {
  if (!tariff) return NO_LOCKS;
  return { isDefaultCancellation: isDefaultCancellationTariff(tariff), isUsed: tariff.is_used === true };
}

// The label a card and a confirmation show: the seeded tariff's English
// label in the interface language while the practitioner has not renamed it.
export function displayTariffLabel(tariff: Pick<TariffRow, 'legacy_id' | 'label'>, t: (key: string) => string): string {
  if (isDefaultCancellationTariff(tariff) && tariff.label === SEEDED_CANCELLATION_LABEL) {
    return t('tariffs.default_cancellation_label');
  }
  return tariff.label;
}

// The same for a tariff known only by its label (a session's, a revenue
// line's): the seeded tariff's English label in the interface language.
export function displayTariffLabelText(label: string, t: (key: string) => string): string {
  return label === SEEDED_CANCELLATION_LABEL ? t('tariffs.default_cancellation_label') : label;
}

// The settings order: ordinary tariffs before cancellation ones, the default
// first within each group, then by label as the interface language sorts
// (accents count as their letters). (The core's own order, seeded tariff
// first, is not kept here.)
export function sortTariffsForSettings(tariffs: readonly TariffRow[], locale = 'fr-FR'): TariffRow[] {
  const collator = new Intl.Collator(locale);
  return [...tariffs].sort((a, b) => {
    if (a.is_cancellation !== b.is_cancellation) return a.is_cancellation ? 1 : -1;
    if (a.is_default !== b.is_default) return a.is_default ? -1 : 1;
    return collator.compare(a.label, b.label);
  });
}

export function formValuesFromTariff(tariff: TariffRow): TariffFormValues {
  return {
    label: tariff.label,
    invoiceLabel: tariff.invoice_label ?? '',
    currency: normalizeCurrency(tariff.currency),
    amountMinor: Number(tariff.amount_minor),
    isActive: tariff.is_active,
    isCancellation: tariff.is_cancellation,
    isDefault: tariff.is_default,
  };
}

// A clone is a new tariff: the label with the translated suffix (not cut to
// the field's limit), never the default.
export function cloneFormValues(tariff: TariffRow, suffix: string): TariffFormValues {
  return { ...formValuesFromTariff(tariff), label: `${tariff.label} ${suffix}`, isDefault: false };
}

export function amountMajor(amountMinor: number, currency: CurrencyCode): number {
  return amountMinor / 10 ** currencyDecimals(currency);
}

// A currency change keeps the major value: 12.50 EUR becomes 13 MGA.
export function convertAmountForCurrency(amountMinor: number, from: CurrencyCode, to: CurrencyCode): number {
  return Math.round(amountMajor(amountMinor, from) * 10 ** currencyDecimals(to));
}

export function exceedsMaxAmount(amountMinor: number, currency: CurrencyCode): boolean {
  return amountMajor(amountMinor, currency) > maxAmountByCurrency[currency];
}

export interface FormMessage {
  key: string;
  values?: Record<string, string | number>;
}

export function maxAmountMessage(currency: CurrencyCode): FormMessage {
  return { key: 'tariffs.form.validation.max_amount', values: { max: maxAmountByCurrency[currency], currency } };
}

export function isTariffFormDirty(values: TariffFormValues, initial: TariffFormValues): boolean {
  return (
    values.label !== initial.label ||
    values.invoiceLabel !== initial.invoiceLabel ||
    values.currency !== initial.currency ||
    values.amountMinor !== initial.amountMinor ||
    values.isActive !== initial.isActive ||
    values.isCancellation !== initial.isCancellation ||
    values.isDefault !== initial.isDefault
  );
}

// The checks made before sending: a label and a non-negative amount, an
// amount within the currency's bound (inclusive). A used tariff keeps its
// category whatever the checkbox shows.
export function checkTariffForm(
  values: TariffFormValues,
  initial: TariffFormValues,
  locks: TariffLocks,
): { ok: true; value: SubmittedTariff } | { ok: false; message: FormMessage } {
  const label = values.label.trim();
  const major = amountMajor(values.amountMinor, values.currency);
  if (label === '' || !Number.isInteger(values.amountMinor) || values.amountMinor < 0) {
    return { ok: false, message: { key: 'tariffs.form.validation.invalid' } };
  }
  if (major > maxAmountByCurrency[values.currency]) return { ok: false, message: maxAmountMessage(values.currency) };
  const invoiceLabel = values.invoiceLabel.trim();
  return {
    ok: true,
    value: {
      label,
      invoiceLabel: invoiceLabel === '' ? null : invoiceLabel,
      amountMajor: major,
      amountMinor: values.amountMinor,
      currency: values.currency,
      isActive: values.isActive,
      isCancellation: locks.isUsed ? initial.isCancellation : values.isCancellation,
      isDefault: values.isDefault,
    },
  };
}

export function toTariffInput(value: SubmittedTariff): CreateTariffInput {
  return {
    label: value.label,
    invoice_label: value.invoiceLabel,
    amount: value.amountMajor,
    amount_minor: value.amountMinor,
    currency: value.currency,
    is_active: value.isActive,
    is_cancellation: value.isCancellation,
    is_default: value.isDefault,
  };
}

// Whether saving `newMajor` changed the price of a tariff whose stored
// amount was `previousMajor`.
export function amountChanged(previousMajor: number | null | undefined, newMajor: number): boolean {
  return typeof previousMajor === 'number' && Math.abs(previousMajor - newMajor) > AMOUNT_EPSILON;
}

// Core sentences (sent behind their field tag) and the texts shown instead.
export const TARIFF_ERROR_KEYS: ReadonlyArray<readonly [string, string]> = [
  ['a tariff with the same label and amount already exists', 'tariffs.form.error.duplicate'],
  ['cannot modify the label of a tariff that has already been used in a session', 'tariffs.form.error.in_use_update'],
  [
    'cannot change the cancellation status of a tariff that has already been used in a session',
    'tariffs.form.error.in_use_update',
  ],
  ['cannot delete a tariff that has already been used in a session', 'tariffs.form.error.in_use_delete'],
];

function messageOf(error: unknown): string {
  // An error object speaks through its message alone (an empty one is no
  // message, never its serialised fields).
  if (error instanceof Error) return error.message;
  if (typeof error === 'string' && error !== '') return error;
  if (error !== null && typeof error === 'object') {
    const record = error as Record<string, unknown>;
    if (typeof record.ValidationError === 'string') return record.ValidationError;
    if (typeof record.message === 'string' && record.message !== '') return record.message;
    try {
      return JSON.stringify(error) ?? '';
    } catch {
      return '';
    }
  }
  return '';
}

// The text shown for a failed tariff command: the mapped text of a known
// core sentence, else the message itself (translated when it is a key),
// else the fallback.
export function tariffErrorMessage(
  error: unknown,
  fallbackKey: string,
  t: (key: string) => string = translateNow,
): string {
  const message = messageOf(error);
  if (message === '' || message === UNKNOWN_ERROR) return t(fallbackKey);
  for (const [sentence, key] of TARIFF_ERROR_KEYS) {
    if (message.includes(sentence)) return t(key);
  }
  return t(message);
}
