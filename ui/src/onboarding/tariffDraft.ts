import type { TariffRow } from '@/api/contract.gen';
import { settingsApi } from '@/api/settings';
import { tariffsApi } from '@/api/tariffs';
import { currencyDecimals, maxAmountByCurrency, normalizeCurrency, type CurrencyCode } from '@/money/money';

export interface TariffDraft {
  label: string;
  amount: string;
  currency: CurrencyCode;
}

// The tariff the wizard made, remembered with the practice's data so that a
// wizard opened again (or a step done twice) changes that tariff instead of
// adding a second default one.
export const ONBOARDING_TARIFF_KEY = 'onboarding_tariff_id';

export function draftAmount(draft: TariffDraft): number {
  const amount = Number(draft.amount);
  return Number.isFinite(amount) ? amount : Number.NaN;
}

export function draftMinor(draft: TariffDraft): number {
  const amount = draftAmount(draft);
  return Number.isFinite(amount) ? Math.round(amount * 10 ** currencyDecimals(draft.currency)) : 0;
}

export function isDraftValid(draft: TariffDraft): boolean {
  const amount = draftAmount(draft);
  return draft.label.trim() !== '' && Number.isFinite(amount) && amount > 0 && amount <= maxAmountByCurrency[draft.currency];
}

function sameAsTariff(draft: TariffDraft, tariff: TariffRow): boolean {
  return tariff.label === draft.label.trim() && tariff.amount_minor === draftMinor(draft) && tariff.currency === draft.currency;
}

// The wizard's earlier tariff, when it still exists.
export async function loadWizardTariff(): Promise<TariffRow | null> {
  const stored = await settingsApi.getAppSetting(ONBOARDING_TARIFF_KEY);
  const id = stored === null ? Number.NaN : Number(stored);
  if (!Number.isInteger(id)) return null;
  const tariffs = await tariffsApi.list();
  return tariffs.find((tariff) => tariff.id === id) ?? null;
}

export function draftFromTariff(tariff: TariffRow): TariffDraft {
  return { label: tariff.label, amount: String(tariff.amount), currency: normalizeCurrency(tariff.currency) };
}

// Creates the default tariff the first time; afterwards changes the one
// created (nothing to do when it already says the same).
export async function saveWizardTariff(draft: TariffDraft): Promise<void> {
  const fields = {
    label: draft.label.trim(),
    invoice_label: null,
    amount: draftAmount(draft),
    amount_minor: draftMinor(draft),
    currency: draft.currency,
    is_active: true,
    is_cancellation: false,
    is_default: true,
  };
  const existing = await loadWizardTariff();
  if (existing) {
    if (!sameAsTariff(draft, existing)) await tariffsApi.update({ id: existing.id, ...fields });
    return;
  }
  const created = await tariffsApi.create(fields);
  await settingsApi.setAppSetting(ONBOARDING_TARIFF_KEY, String(created.id));
}
