import { invokeCommand } from './client';

// A tariff as the core answers it (members in this order).
export interface TariffRow {
  id: number;
  legacy_id: string;
  label: string;
  invoice_label: string | null;
  amount: number; // major units, derived from amount_minor
  amount_minor: number; // minor units, authoritative
  currency: string; // "EUR", "CHF" or "MGA"
  is_active: boolean;
  is_cancellation: boolean;
  is_default: boolean;
  is_used: boolean; // some session holds the tariff
  created_at: string;
}

export interface TariffPriceHistoryEntry {
  id: number;
  tariff_id: number;
  amount: number; // major units, in the tariff's current currency
  changed_at: string;
}

// What create_tariff takes as `input`; the core derives the stored minor
// amount from `amount` and `currency`.
export interface CreateTariffInput {
  label: string;
  invoice_label: string | null;
  amount: number;
  amount_minor: number;
  currency: string;
  is_active: boolean;
  is_cancellation: boolean;
  is_default: boolean;
}

export interface UpdateTariffInput extends CreateTariffInput {
  id: number;
}

export const tariffsApi = {
  list: () => invokeCommand<TariffRow[]>('list_tariffs'),
  listDetailed: () => invokeCommand<TariffRow[]>('list_tariffs'),
  create: (input: CreateTariffInput) => invokeCommand<TariffRow>('create_tariff', { input }),
  update: (input: UpdateTariffInput) => invokeCommand<TariffRow>('update_tariff', { input }),
  delete: (id: number) => invokeCommand<null>('delete_tariff', { id }),
  getPriceHistory: (tariffId: number) => invokeCommand<TariffPriceHistoryEntry[]>('list_tariff_price_history', { tariffId }),
  countAffectedSessions: (tariffId: number) => invokeCommand<number>('count_unpaid_unbilled_sessions', { tariffId }),
  // Answers the number of sessions changed.
  applyAmountToSessions: (tariffId: number, amount: number) =>
    invokeCommand<number>('apply_tariff_amount_to_sessions', { tariffId, amount }),
} as const;
