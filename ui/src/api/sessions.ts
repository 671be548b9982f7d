import { invokeCommand, parseNumericId } from './client';

// The wire form of the session list query; how a screen's filters become
// these fields belongs to the sessions screen.
export interface SessionListQuery {
  page?: number;
  page_size?: number;
  sort_by?: string;
  sort_order?: string;
  modality?: string | null;
  status?: string | null;
  payment_status?: string | null;
  billing_status?: string | null;
  email_status?: string | null;
  date_from?: string | null;
  date_to?: string | null;
  search?: string | null;
  // "yes" or "no"; the core ignores any other text.
  has_mutuelle?: 'yes' | 'no' | null;
  has_remaining_mutuelle_slots?: boolean | null;
  patient_id?: number | null;
}

const ids = (list: readonly string[]) => list.map(parseNumericId);

export const sessionsApi = {
  list: <T = unknown>(query: SessionListQuery) => invokeCommand<T>('list_sessions', { query }),
  get: <T = unknown>(id: string) => invokeCommand<T>('get_session', { id: parseNumericId(id) }),
  create: <T = unknown>(input: Record<string, unknown>) => invokeCommand<T>('create_session', { input }),
  update: <T = unknown>(input: Record<string, unknown>) => invokeCommand<T>('update_session', { input }),
  delete: (id: string) => invokeCommand<void>('delete_session', { id: parseNumericId(id) }),
  updatePaymentStatus: <T = unknown>(sessionIds: readonly string[], paymentStatus: string) =>
    invokeCommand<T>('update_sessions_payment_status', { sessionIds: ids(sessionIds), paymentStatus }),
  bulkUpdateTariff: <T = unknown>(sessionIds: readonly string[], tariffId?: string | null) =>
    invokeCommand<T>('bulk_update_sessions_tariff', {
      sessionIds: ids(sessionIds),
      tariffId: tariffId == null ? null : parseNumericId(tariffId),
    }),
  bulkUpdateModality: <T = unknown>(sessionIds: readonly string[], modality: string) =>
    invokeCommand<T>('bulk_update_sessions_modality', { sessionIds: ids(sessionIds), modality }),
  bulkResetBilling: <T = unknown>(sessionIds: readonly string[]) =>
    invokeCommand<T>('reset_sessions_billing', { sessionIds: ids(sessionIds) }),
  updateSessionNote: <T = unknown>(sessionId: string, contentRaw: string) =>
    invokeCommand<T>('update_session_note', { input: { session_id: parseNumericId(sessionId), content_raw: contentRaw } }),
  getUpdateTimeline: <T = unknown>(id: string) =>
    invokeCommand<T>('get_session_update_timeline', { sessionId: parseNumericId(id) }),
  resetBilling: <T = unknown>(id: string) => invokeCommand<T>('reset_session_billing', { sessionId: parseNumericId(id) }),
} as const;
