import type { CreateTariffInput, TariffPriceHistoryEntry, TariffRow, UpdateTariffInput } from './contract.gen';
import { invoke } from './client';

// A tariff as the core answers it, and what create_tariff and update_tariff
// take as `input` (the core derives the stored minor amount from `amount`
// and `currency`).
export type { CreateTariffInput, TariffPriceHistoryEntry, TariffRow, UpdateTariffInput };

export const tariffsApi = {
  list: () => invoke('list_tariffs'),
  listDetailed: () => invoke('list_tariffs'),
  create: (input: CreateTariffInput) => invoke('create_tariff', { input }),
  update: (input: UpdateTariffInput) => invoke('update_tariff', { input }),
  delete: (id: number) => invoke('delete_tariff', { id }),
  getPriceHistory: (tariffId: number) => invoke('list_tariff_price_history', { tariffId }),
  countAffectedSessions: (tariffId: number) => invoke('count_unpaid_unbilled_sessions', { tariffId }),
  // Answers the number of sessions changed.
  applyAmountToSessions: (tariffId: number, amount: number) =>
    invoke('apply_tariff_amount_to_sessions', { tariffId, amount }),
} as const;
