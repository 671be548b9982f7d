import { invokeCommand } from './client';

export const tariffsApi = {
  list: <T = unknown>() => invokeCommand<T>('list_tariffs'),
  listDetailed: <T = unknown>() => invokeCommand<T>('list_tariffs'),
  create: <T = unknown>(input: Record<string, unknown>) => invokeCommand<T>('create_tariff', { input }),
  update: <T = unknown>(input: Record<string, unknown>) => invokeCommand<T>('update_tariff', { input }),
  delete: (id: number) => invokeCommand<null>('delete_tariff', { id }),
  getPriceHistory: <T = unknown>(tariffId: number) => invokeCommand<T>('list_tariff_price_history', { tariffId }),
  countAffectedSessions: (tariffId: number) => invokeCommand<number>('count_unpaid_unbilled_sessions', { tariffId }),
  applyAmountToSessions: <T = unknown>(tariffId: number, amount: number) =>
    invokeCommand<T>('apply_tariff_amount_to_sessions', { tariffId, amount }),
} as const;
