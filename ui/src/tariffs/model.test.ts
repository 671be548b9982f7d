import { describe, expect, it } from 'vitest';
import { CommandError } from '@/api/errors';
import { translate } from '@/i18n/i18n';
import { tariffRow } from '@/test/rows';
import {
  amountChanged,
  checkTariffForm,
  cloneFormValues,
  convertAmountForCurrency,
  displayTariffLabel,
  EMPTY_TARIFF_FORM,
  formValuesFromTariff,
  isTariffFormDirty,
  NO_LOCKS,
  sortTariffsForSettings,
  tariffErrorMessage,
  tariffLocks,
  toTariffInput,
  type TariffFormValues,
} from './model';

const fr = (key: string) => translate('fr', key);

const row = tariffRow;

const form = (overrides: Partial<TariffFormValues> = {}): TariffFormValues => ({ ...EMPTY_TARIFF_FORM, label: 'Séance', ...overrides });

describe('the order of the tariff cards', () => {
  it('puts ordinary tariffs first, the default first in each group, then labels in French order', () => {
    const tariffs = [
      row({ label: 'C' }),
      row({ label: 'Annulation', is_cancellation: true }),
      row({ label: 'A' }),
      row({ label: 'B', is_default: true }),
    ];
    expect(sortTariffsForSettings(tariffs).map((t) => t.label)).toEqual(['B', 'A', 'C', 'Annulation']);
  });

  it('ignores the core order (seeded tariff first) and sorts accented labels among the others', () => {
    const tariffs = [
      row({ label: 'Cancellation (default)', legacy_id: 'default-cancellation-tariff', is_cancellation: true }),
      row({ label: 'Absence', is_cancellation: true, is_default: true }),
      row({ label: 'zen' }),
      row({ label: 'Écoute' }),
      row({ label: 'bilan' }),
    ];
    expect(sortTariffsForSettings(tariffs).map((t) => t.label)).toEqual([
      'bilan',
      'Écoute',
      'zen',
      'Absence',
      'Cancellation (default)',
    ]);
  });
});

describe('the tariff form values', () => {
  it('takes an edited tariff as it is and clones it as a new, non-default tariff', () => {
    const tariff = row({ label: 'Séance', invoice_label: null, currency: 'XYZ', amount_minor: 1250, is_default: true, is_cancellation: true });
    expect(formValuesFromTariff(tariff)).toEqual({
      label: 'Séance',
      invoiceLabel: '',
      currency: 'EUR',
      amountMinor: 1250,
      isActive: true,
      isCancellation: true,
      isDefault: true,
    });
    const long = 'x'.repeat(100);
    expect(cloneFormValues(row({ label: long, is_default: true }), '(copie)')).toMatchObject({
      label: `${long} (copie)`,
      isDefault: false,
    });
    expect(cloneFormValues(row({ label: 'Séance' }), '(copie)').label).toBe('Séance (copie)');
  });

  it.each([
    [1250, 'EUR', 'MGA', 13],
    [1250, 'EUR', 'CHF', 1250],
    [13, 'MGA', 'EUR', 1300],
    [0, 'MGA', 'CHF', 0],
  ] as const)('keeps the major value when %i %s becomes %s', (amount, from, to, expected) => {
    expect(convertAmountForCurrency(amount, from, to)).toBe(expected);
  });

  it('reads the locks of a tariff', () => {
    expect(tariffLocks(null)).toEqual(NO_LOCKS);
    expect(tariffLocks(row({ legacy_id: 'default-cancellation-tariff' }))).toEqual({ isDefaultCancellation: true, isUsed: false });
    expect(tariffLocks(row({ is_used: true }))).toEqual({ isDefaultCancellation: false, isUsed: true });
  });

  it('shows the seeded label in the interface language until it is renamed', () => {
    const seeded = row({ legacy_id: 'default-cancellation-tariff', label: 'Cancellation (default)' });
    expect(displayTariffLabel(seeded, fr)).toBe('Annulation (par défaut)');
    expect(displayTariffLabel({ ...seeded, label: 'Annulation tardive' }, fr)).toBe('Annulation tardive');
    expect(displayTariffLabel(row({ label: 'Cancellation (default)' }), fr)).toBe('Cancellation (default)');
  });

  it('is dirty when any of the seven fields differs', () => {
    const initial = form();
    expect(isTariffFormDirty({ ...initial }, initial)).toBe(false);
    for (const change of [
      { label: 'Autre' },
      { invoiceLabel: 'x' },
      { currency: 'CHF' as const },
      { amountMinor: 5001 },
      { isActive: false },
      { isCancellation: true },
      { isDefault: true },
    ]) {
      expect(isTariffFormDirty({ ...initial, ...change }, initial)).toBe(true);
    }
  });
});

describe('the checks before saving', () => {
  it.each([
    ['a blank label', form({ label: '   ' }), 'tariffs.form.validation.invalid'],
    ['a negative amount', form({ amountMinor: -1 }), 'tariffs.form.validation.invalid'],
    ['1000.01 EUR', form({ amountMinor: 100001 }), 'tariffs.form.validation.max_amount'],
    ['1000.01 CHF', form({ currency: 'CHF', amountMinor: 100001 }), 'tariffs.form.validation.max_amount'],
    ['5000001 MGA', form({ currency: 'MGA', amountMinor: 5000001 }), 'tariffs.form.validation.max_amount'],
  ])('refuses %s', (_name, values, key) => {
    const checked = checkTariffForm(values, values, NO_LOCKS);
    expect(checked.ok).toBe(false);
    if (!checked.ok) expect(checked.message.key).toBe(key);
  });

  it('gives the bound and the currency to the max-amount message', () => {
    const checked = checkTariffForm(form({ currency: 'MGA', amountMinor: 5000001 }), form(), NO_LOCKS);
    expect(checked.ok).toBe(false);
    if (!checked.ok) {
      expect(translate('fr', checked.message.key, checked.message.values)).toBe(
        'Le montant doit être inférieur ou égal à 5000000 MGA.',
      );
    }
  });

  it.each([
    ['0 EUR', form({ amountMinor: 0 }), 0],
    ['1000.00 EUR', form({ amountMinor: 100000 }), 1000],
    ['12.34 CHF', form({ currency: 'CHF', amountMinor: 1234 }), 12.34],
    ['5000000 MGA', form({ currency: 'MGA', amountMinor: 5000000 }), 5000000],
  ])('accepts %s', (_name, values, major) => {
    const checked = checkTariffForm(values, values, NO_LOCKS);
    expect(checked.ok).toBe(true);
    if (checked.ok) expect(checked.value.amountMajor).toBe(major);
  });

  it('trims the labels, sends an empty invoice label as null and keeps the category of a used tariff', () => {
    const initial = form({ isCancellation: false });
    const values = form({ label: '  Séance  ', invoiceLabel: '   ', isCancellation: true, amountMinor: 6550 });
    const used = checkTariffForm(values, initial, { isDefaultCancellation: false, isUsed: true });
    expect(used.ok && toTariffInput(used.value)).toEqual({
      label: 'Séance',
      invoice_label: null,
      amount: 65.5,
      amount_minor: 6550,
      currency: 'EUR',
      is_active: true,
      is_cancellation: false,
      is_default: false,
    });
    const unused = checkTariffForm({ ...values, invoiceLabel: ' Suivi ' }, initial, NO_LOCKS);
    expect(unused.ok && unused.value).toMatchObject({ isCancellation: true, invoiceLabel: 'Suivi' });
  });

  it('offers re-pricing only for a real change of a known amount', () => {
    expect(amountChanged(60, 65)).toBe(true);
    expect(amountChanged(60, 60)).toBe(false);
    expect(amountChanged(12.35, 12.350000000000001)).toBe(false);
    expect(amountChanged(undefined, 65)).toBe(false);
  });
});

describe('the texts shown for refusals', () => {
  it.each([
    [
      'the duplicate sentence behind its field tag',
      new CommandError('[label_amount] a tariff with the same label and amount already exists', {}),
      'Un tarif avec ce libellé et ce montant existe déjà.',
    ],
    [
      'a label change of a used tariff',
      { ValidationError: '[label] cannot modify the label of a tariff that has already been used in a session' },
      'Ce tarif a déjà été utilisé et ne peut plus être modifié.',
    ],
    [
      'a category change of a used tariff',
      '[is_cancellation] cannot change the cancellation status of a tariff that has already been used in a session',
      'Ce tarif a déjà été utilisé et ne peut plus être modifié.',
    ],
    [
      'a deletion of a used tariff',
      new CommandError('[id] cannot delete a tariff that has already been used in a session', {}),
      'Ce tarif a déjà été utilisé et ne peut pas être supprimé.',
    ],
    ['a key of the command client', new CommandError('error.not_found', { NotFound: 'tariff not found: 3' }), 'Ressource introuvable.'],
    ['another core text', new CommandError('label must not contain emojis', {}), 'label must not contain emojis'],
    ['an object with a message', { message: 'disk full' }, 'disk full'],
    ['an object without one', { Database: 42 }, '{"Database":42}'],
    ['nothing at all', new CommandError('', null), "Impossible d'enregistrer le tarif"],
    ['an unknown error', new CommandError('Unknown error', null), "Impossible d'enregistrer le tarif"],
  ])('maps %s', (_name, error, text) => {
    expect(tariffErrorMessage(error, 'tariffs.form.error.save', fr)).toBe(text);
  });
});
