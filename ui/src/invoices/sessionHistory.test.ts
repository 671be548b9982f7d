import { describe, expect, it } from 'vitest';
import type { EmailDeliveryEvent } from '@/api/contract.gen';
import { sessionHistory } from './sessionHistory';

const texts = { unknownRecipient: 'destinataire inconnu', unknownError: 'Une erreur inconnue est survenue' };

const base = {
  created_at: '2026-03-01T10:00:00Z',
  updated_at: '2026-03-01T10:00:00Z',
  tariff_label: null as string | null,
  billing_status: 'pending' as string | null,
  invoice_number: null as string | null,
  payment_status: 'unpaid',
  email_sent_at: null as string | null,
};

const delivery = (id: number, sent_at: string, extra: Partial<EmailDeliveryEvent> = {}): EmailDeliveryEvent => ({
  id,
  session_id: 1,
  job_id: null,
  delivery_status: 'completed',
  recipient: 'lea@example.org',
  error_message: null,
  sent_at,
  delivery_group_size: 1,
  ...extra,
});

const summary = (entries: ReturnType<typeof sessionHistory>) =>
  entries.map((e) => [e.key.replace('sessions.profile.history.', ''), e.date, e.values ?? {}]);

describe('sessionHistory', () => {
  it('shows a fresh session as created only', () => {
    expect(summary(sessionHistory(base, [], [], texts))).toEqual([['created', base.created_at, {}]]);
  });

  it('merges an invoiced, e-mailed and paid session newest first, paid above the e-mail of its instant', () => {
    const p = {
      ...base,
      tariff_label: 'Séance',
      updated_at: '2026-03-05T09:00:00Z',
      billing_status: 'paid',
      invoice_number: '2026-0004',
      payment_status: 'paid',
      email_sent_at: '2026-03-06T08:00:00Z',
    };
    const entries = sessionHistory(
      p,
      [{ id: 1, session_id: 1, updated_at: '2026-03-02T12:00:00Z' }],
      [
        delivery(1, '2026-03-06T08:00:00Z'),
        delivery(2, '2026-03-07T08:00:00Z', { delivery_group_size: 3 }),
        delivery(3, '2026-03-08T08:00:00Z', { delivery_group_size: 3, recipient: null }),
        delivery(4, '2026-03-04T08:00:00Z', { delivery_status: 'failed', error_message: null }),
      ],
      texts,
    );
    expect(summary(entries)).toEqual([
      ['email_sent_grouped', '2026-03-08T08:00:00Z', { recipient: 'destinataire inconnu', count: 3 }],
      ['email_sent_grouped', '2026-03-07T08:00:00Z', { recipient: 'lea@example.org', count: 3 }],
      ['paid', '2026-03-06T08:00:00Z', {}],
      ['email_sent', '2026-03-06T08:00:00Z', { recipient: 'lea@example.org' }],
      ['invoice_generated_number', '2026-03-05T09:00:00Z', { number: '2026-0004' }],
      ['email_failed', '2026-03-04T08:00:00Z', { recipient: 'lea@example.org', reason: 'Une erreur inconnue est survenue' }],
      // The update events replace the single update the dates alone would give.
      ['updated', '2026-03-02T12:00:00Z', {}],
      ['tariff_applied', base.created_at, { tariff: 'Séance' }],
      ['created', base.created_at, {}],
    ]);
  });

  it('reads one update from the dates when there is no event, and an unreadable date as the earliest', () => {
    const entries = sessionHistory(
      { ...base, updated_at: '2026-03-03T10:00:00Z', billing_status: 'invoiced' },
      [],
      [delivery(1, 'not a date', { delivery_status: 'failed', error_message: 'SMTP 550' })],
      texts,
    );
    expect(summary(entries)).toEqual([
      ['invoice_generated', '2026-03-03T10:00:00Z', {}],
      ['updated', '2026-03-03T10:00:00Z', {}],
      ['created', base.created_at, {}],
      ['email_failed', 'not a date', { recipient: 'lea@example.org', reason: 'SMTP 550' }],
    ]);
  });
});
