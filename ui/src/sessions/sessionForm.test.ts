import { describe, expect, it } from 'vitest';
import { translate } from '@/i18n/i18n';
import { errorMessageOf } from '@/api/errors';
import {
  blockingFormError,
  buildSessionInput,
  emptySessionForm,
  filterPatients,
  formErrorText,
  statusForEnded,
  stripFieldTag,
  toDateTimeLocalValue,
  validateSessionForm,
} from './sessionForm';

const fr = (key: string) => translate('fr', key);
const en = (key: string) => translate('en', key);

describe("the form's own rules", () => {
  it.each([
    ['a future session planned', { status: 'to_do' }, false, []],
    ['10 minutes', { durationMin: '10' }, false, ['durationMin:sessions.form.validation.duration_min_not_reached']],
    ['301 minutes', { durationMin: '301' }, false, ['durationMin:sessions.form.validation.duration_max_exceeded']],
    ['a future session completed', { status: 'completed' }, false, ['status:sessions.form.validation.future_status_to_do_only']],
    ['a past session still to do', { status: 'to_do' }, true, ['status:sessions.form.validation.past_status_requires_result']],
    ['paid without tariff', { paymentStatus: 'paid' }, false, ['tariffId:sessions.form.validation.paid_requires_tariff']],
    ['paid with a tariff', { paymentStatus: 'paid', tariffId: '3' }, false, []],
  ])('%s', (_name, changes, ended, expected) => {
    const violations = validateSessionForm({ ...emptySessionForm, ...changes }, ended);
    expect(violations.map((v) => `${v.field}:${v.key}`)).toEqual(expected);
  });

  it('shows a duration violation only under its field, another one in the error box', () => {
    const durationOnly = validateSessionForm({ ...emptySessionForm, durationMin: '10' }, false);
    expect(durationOnly).toHaveLength(1);
    expect(blockingFormError(durationOnly)).toBeNull();
    const both = validateSessionForm({ ...emptySessionForm, durationMin: '10', paymentStatus: 'paid' }, false);
    expect(blockingFormError(both)).toBe('sessions.form.validation.paid_requires_tariff');
  });

  it.each([
    ['to_do', true, 'completed'],
    ['completed', false, 'to_do'],
    ['no_show', false, 'to_do'],
    ['cancelled', false, 'cancelled'],
    ['cancelled', true, 'cancelled'],
  ])('moves status %s to %s when the session has ended = %s', (status, ended, expected) => {
    expect(statusForEnded(status, ended)).toBe(expected);
  });
});

describe("the core's refusals in the error box", () => {
  // What the command client hands over for a refusal of create_session.
  const shown = (refusal: string, t: (key: string) => string) => formErrorText(stripFieldTag(errorMessageOf({ ValidationError: refusal })), t);

  it.each([
    ['[date_start] sessions.form.validation.overlap', 'Ce créneau chevauche une autre séance. Réduisez la durée ou choisissez un autre horaire.'],
    ['[billing_status] sessions.delete.blocked_invoiced', "Impossible de supprimer une séance facturée. Réinitialisez d'abord la facturation."],
    ['[motive] first session must use motive new_patient', "La première séance d'un patient doit avoir le motif 'nouveau patient'."],
    ['[tariff_id] tariff must be active', "Le tarif sélectionné n'est plus actif."],
    ['[payment_method] unknown payment method', 'unknown payment method'],
    ['[duration_min] La durée doit être comprise entre 15 et 300 minutes.', 'La durée doit être comprise entre 15 et 300 minutes.'],
  ])('%j shows %j', (refusal, text) => {
    expect(shown(refusal, fr)).toBe(text);
  });

  it('speaks the interface language', () => {
    expect(shown('[date_start] sessions.form.validation.overlap', en)).toBe(
      'This time slot overlaps with another session. Reduce the duration or choose a different time.',
    );
  });
});

describe('values sent and read', () => {
  it('sends the session time form and typed values', () => {
    const input = buildSessionInput({
      ...emptySessionForm,
      patientId: '12',
      dateStart: '2026-03-01T14:30',
      durationMin: '60',
      tariffId: '4',
      paymentMethod: '  Chèque ',
    });
    expect(input).toEqual({
      patient_id: 12,
      date_start: '2026-03-01T14h30',
      duration_min: 60,
      modality: 'in_person',
      motive: 'follow_up',
      status: 'to_do',
      payment_status: 'unpaid',
      tariff_id: 4,
      payment_method: 'Chèque',
    });
    expect(buildSessionInput({ ...emptySessionForm, patientId: '1', paymentMethod: '  ' })).toMatchObject({ tariff_id: null, payment_method: null });
  });

  it.each([
    ['2026-03-01T14h30', '2026-03-01T14:30'],
    ['2026-03-01 09:05:00', '2026-03-01T09:05'],
    ['garbage', ''],
  ])('reads the stored start %j as %j', (stored, value) => {
    expect(toDateTimeLocalValue(stored)).toBe(value);
  });

  it('finds patients by name or e-mail, any case', () => {
    const patients = [
      { id: 1, first_name: 'Alice', last_name: 'MARTIN', email: 'alice@example.org' },
      { id: 2, first_name: 'Bernard', last_name: 'DUBOIS', email: null },
    ];
    expect(filterPatients(patients, ' martin ').map((p) => p.id)).toEqual([1]);
    expect(filterPatients(patients, 'EXAMPLE').map((p) => p.id)).toEqual([1]);
    expect(filterPatients(patients, '').map((p) => p.id)).toEqual([2, 1]);
  });

  it.each(['fr-FR', 'en-GB'])('orders the patients by last then first name with accents as their letters (%s)', (locale) => {
    const names = [
      ['Zoé', 'BRÛLÉ'],
      ['Ève', 'BÉZIER'],
      ['Adèle', 'bezier'],
      ['Élodie', 'ÉLUARD'],
      ['Emile', 'Eluard'],
      ['Anne', 'Zola'],
    ];
    const patients = names.map(([first_name, last_name], i) => ({ id: i + 1, first_name: first_name!, last_name: last_name!, email: null }));
    expect(filterPatients(patients, '', locale).map((p) => `${p.first_name} ${p.last_name}`)).toEqual([
      'Adèle bezier',
      'Ève BÉZIER',
      'Zoé BRÛLÉ',
      'Élodie ÉLUARD',
      'Emile Eluard',
      'Anne Zola',
    ]);
  });
});
