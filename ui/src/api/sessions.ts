import type { CreateSessionInput, SessionListQuery, UpdateSessionInput } from './contract.gen';
import { invoke, parseNumericId } from './client';

// The wire form of the session list query; how a screen's filters become
// these fields belongs to the sessions screen.
export type { SessionListQuery };

const ids = (list: readonly string[]) => list.map(parseNumericId);

export const sessionsApi = {
  list: (query: SessionListQuery) => invoke('list_sessions', { query }),
  get: (id: string) => invoke('get_session', { id: parseNumericId(id) }),
  getProfile: (id: string) => invoke('get_session_profile', { id: parseNumericId(id) }),
  create: (input: CreateSessionInput) => invoke('create_session', { input }),
  update: (input: UpdateSessionInput) => invoke('update_session', { input }),
  delete: (id: string) => invoke('delete_session', { id: parseNumericId(id) }),
  updatePaymentStatus: (sessionIds: readonly string[], paymentStatus: string) =>
    invoke('update_sessions_payment_status', { sessionIds: ids(sessionIds), paymentStatus }),
  bulkUpdateTariff: (sessionIds: readonly string[], tariffId?: string | null) =>
    invoke('bulk_update_sessions_tariff', {
      sessionIds: ids(sessionIds),
      tariffId: tariffId == null ? null : parseNumericId(tariffId),
    }),
  bulkUpdateModality: (sessionIds: readonly string[], modality: string) =>
    invoke('bulk_update_sessions_modality', { sessionIds: ids(sessionIds), modality }),
  bulkResetBilling: (sessionIds: readonly string[]) => invoke('reset_sessions_billing', { sessionIds: ids(sessionIds) }),
  updateSessionNote: (sessionId: string, contentRaw: string) =>
    invoke('update_session_note', { input: { session_id: parseNumericId(sessionId), content_raw: contentRaw } }),
  getUpdateTimeline: (id: string) => invoke('get_session_update_timeline', { sessionId: parseNumericId(id) }),
  resetBilling: (id: string) => invoke('reset_session_billing', { sessionId: parseNumericId(id) }),
} as const;
