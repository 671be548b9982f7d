import type { EmailDeliveryEvent, SessionProfile, SessionUpdateEvent } from '@/api/contract.gen';

// The action history of one session, merged from its own dates, its update
// events and its e-mail deliveries, newest first.

export interface HistoryEntry {
  date: string;
  priority: number;
  key: string;
  values?: Record<string, string | number>;
}

type ProfileDates = Pick<
  SessionProfile,
  'created_at' | 'updated_at' | 'tariff_label' | 'billing_status' | 'invoice_number' | 'payment_status' | 'email_sent_at'
>;

function recipientValue(recipient: string | null, unknownRecipient: string): string {
  return recipient && recipient.trim() !== '' ? recipient : unknownRecipient;
}

function instant(date: string): number {
  const ms = Date.parse(date);
  return Number.isNaN(ms) ? Number.NEGATIVE_INFINITY : ms;
}

export function sessionHistory(
  p: ProfileDates,
  updates: readonly SessionUpdateEvent[],
  deliveries: readonly EmailDeliveryEvent[],
  texts: { unknownRecipient: string; unknownError: string },
): HistoryEntry[] {
  const entries: HistoryEntry[] = [{ date: p.created_at, priority: 10, key: 'sessions.profile.history.created' }];
  if (p.tariff_label) {
    entries.push({
      date: p.created_at,
      priority: 20,
      key: 'sessions.profile.history.tariff_applied',
      values: { tariff: p.tariff_label },
    });
  }
  for (const update of updates) {
    entries.push({ date: update.updated_at, priority: 30, key: 'sessions.profile.history.updated' });
  }
  if (updates.length === 0 && p.updated_at !== p.created_at) {
    entries.push({ date: p.updated_at, priority: 30, key: 'sessions.profile.history.updated' });
  }
  if (p.billing_status === 'invoiced' || p.billing_status === 'paid' || p.invoice_number) {
    entries.push(
      p.invoice_number
        ? {
            date: p.updated_at,
            priority: 40,
            key: 'sessions.profile.history.invoice_generated_number',
            values: { number: p.invoice_number },
          }
        : { date: p.updated_at, priority: 40, key: 'sessions.profile.history.invoice_generated' },
    );
  }
  if (p.payment_status === 'paid') {
    entries.push({ date: p.email_sent_at ?? p.updated_at, priority: 99, key: 'sessions.profile.history.paid' });
  }
  for (const delivery of deliveries) {
    const recipient = recipientValue(delivery.recipient, texts.unknownRecipient);
    if (delivery.delivery_status === 'completed') {
      entries.push(
        delivery.delivery_group_size > 1
          ? {
              date: delivery.sent_at,
              priority: 60,
              key: 'sessions.profile.history.email_sent_grouped',
              values: { recipient, count: delivery.delivery_group_size },
            }
          : { date: delivery.sent_at, priority: 60, key: 'sessions.profile.history.email_sent', values: { recipient } },
      );
    } else {
      entries.push({
        date: delivery.sent_at,
        priority: 60,
        key: 'sessions.profile.history.email_failed',
        values: { recipient, reason: delivery.error_message || texts.unknownError },
      });
    }
  }
  // Newest first; at one instant the higher priority first, then the order
  // above (the sort is stable).
  return entries
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => instant(b.entry.date) - instant(a.entry.date) || b.entry.priority - a.entry.priority || a.index - b.index)
    .map(({ entry }) => entry);
}
