import type { TariffRow } from '@/api/contract.gen';
import { tariffsApi } from '@/api/tariffs';
import { tariffErrorMessage } from '@/tariffs/model';
import { currencyDecimals, maxAmountByCurrency, type CurrencyCode } from '@/money/money';

export interface TariffDraft {
  label: string;
  amount: string;
  currency: CurrencyCode;
  // The tariff this run of the wizard created, once it has.
  createdId?: number;
}

// A step's action refused, with the text the wizard shows for it.
export class StepRefusal extends Error {}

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

// Saves the draft as the practice's default tariff and gives the tariff's
// id. Each run of the wizard creates its tariff (a wizard opened again never
// touches the tariffs already in use); within one run, going back to the step
// changes the tariff this run created (`createdId`, nothing to do when it already
// says the same) rather than making a second one. A refusal throws with the
// text to show.
export async function saveWizardTariff(draft: TariffDraft): Promise<number> {
  const made = draft.createdId;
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
  try {
    const existing = made === undefined ? undefined : (await tariffsApi.list()).find((tariff) => tariff.id === made);
    if (existing) {
      if (!sameAsTariff(draft, existing)) await tariffsApi.update({ id: existing.id, ...fields });
      return existing.id;
    }
    return (await tariffsApi.create(fields)).id;
  } catch (error) {
    throw new StepRefusal(tariffErrorMessage(error, 'common.error'));
  }
}
