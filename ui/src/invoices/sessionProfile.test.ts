import { describe, expect, it } from 'vitest';
import type { SessionProfile } from '@/api/contract.gen';
import type { SessionTariff } from '@/sessions/types';
import { formFromProfile, profilePrice, saveErrorKey } from './SessionProfileScreen';

const tariff = (id: number, amount: number, currency = 'EUR') =>
  ({ id, amount, amount_minor: Math.round(amount * 100), currency, is_active: true, is_default: false }) as SessionTariff;

const profile = (extra: Partial<SessionProfile>) =>
  ({
    id: 5,
    patient_id: 2,
    date_start: '2026-03-02T14h30',
    duration_min: 45,
    modality: 'visio',
    motive: 'other',
    status: 'weird',
    payment_status: 'pending',
    payment_method: null,
    tariff_id: 1,
    tariff_amount: 60,
    billed_amount: null,
    billing_status: 'pending',
    currency: 'CHF',
    ...extra,
  }) as SessionProfile;

describe('the session profile', () => {
  it('fills the form with known values only', () => {
    expect(formFromProfile(profile({}))).toMatchObject({
      patientId: '2',
      durationMin: '45',
      modality: 'in_person',
      motive: 'follow_up',
      status: 'completed',
      paymentStatus: 'unpaid',
      paymentMethod: '',
      tariffId: '1',
    });
  });

  it.each([
    ['a newly chosen tariff shows its own amount', profile({}), '2', { amountMinor: 8000, currency: 'EUR' }],
    ['an invoice shows what it billed', profile({ billing_status: 'invoiced', billed_amount: 55 }), '1', { amountMinor: 5500, currency: 'CHF' }],
    ['else the session amount in its currency', profile({ billed_amount: 55 }), '1', { amountMinor: 6000, currency: 'CHF' }],
    ['else the tariff amount', profile({ tariff_amount: null }), '1', { amountMinor: 7000, currency: 'EUR' }],
    ['an unknown tariff shows no price', profile({}), '9', null],
  ])('price: %s', (_, p, tariffId, expected) => {
    expect(profilePrice(p, tariffId, [tariff(1, 70), tariff(2, 80)])).toEqual(expected);
  });

  it.each([
    ['[status] future sessions must use to_do or cancelled status', 'sessions.form.validation.future_status_to_do_only'],
    [{ message: 'to_do status is only allowed for future sessions' }, 'sessions.form.validation.past_status_requires_result'],
    ['a tariff is required to mark a session as paid', 'sessions.form.validation.paid_requires_tariff'],
    ['the slot would overlap another session', 'sessions.form.validation.overlap'],
    [{ Database: 'disk full' }, 'sessions.profile.save_error'],
    [null, 'sessions.profile.save_error'],
  ])('a refused save %j shows %s', (failure, key) => {
    expect(saveErrorKey(failure)).toBe(key);
  });
});
