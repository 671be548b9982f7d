import { describe, expect, it } from 'vitest';
import { EMPTY_PATIENT_FORM, patientToForm, toCreateInput, validatePatientForm, type PatientFormState } from './form';

const TODAY = '2026-03-15';
const form = (changes: Partial<PatientFormState>): PatientFormState => ({ ...EMPTY_PATIENT_FORM, firstName: 'Anne', lastName: 'Roy', ...changes });
const keysOf = (changes: Partial<PatientFormState>) =>
  Object.fromEntries(Object.entries(validatePatientForm(form(changes), TODAY)).map(([field, error]) => [field, error!.key.replace('patients.form.validation.', '')]));

describe('patient form checks', () => {
  it.each<[string, Partial<PatientFormState>, Record<string, string>]>([
    ['a complete form', {}, {}],
    ['blank names', { firstName: '  ', lastName: '' }, { firstName: 'first_name_required', lastName: 'last_name_required' }],
    ['an emoji in a name', { firstName: 'Anne 😀', preferredFirstName: 'Nana 🌸' }, { firstName: 'no_emoji', preferredFirstName: 'no_emoji' }],
    ['a symbol that is not drawn as an emoji', { lastName: 'Roy ©' }, {}],
    ['a valid e-mail with blanks around', { email: '  anne@example.org ' }, {}],
    ['an e-mail without a dot after the at sign', { email: 'anne@example' }, { email: 'email_invalid' }],
    ['an e-mail with two at signs', { email: 'a@b@example.org' }, { email: 'email_invalid' }],
    ['a phone written with the usual symbols', { phone: '+33 (0)1 23' }, {}],
    ['a phone that is too short', { phone: '12-34' }, { phone: 'phone_invalid' }],
    ['a phone with fewer than four digits', { phone: '(1) - 2 . 3' }, { phone: 'phone_invalid' }],
    ['a birth date of today', { birthDate: TODAY }, {}],
    ['a birth date of tomorrow', { birthDate: '2026-03-16' }, { birthDate: 'birth_date_in_future' }],
    ['13 mutuelle sessions', { hasMutuelle: true, mutuelleSessionsCount: '13' }, { mutuelleSessionsCount: 'mutuelle_sessions_max' }],
    ['13 sessions left over without a mutuelle', { hasMutuelle: false, mutuelleSessionsCount: '13' }, {}],
  ])('%s', (_label, changes, expected) => {
    expect(keysOf(changes)).toEqual(expected);
  });
});

describe('form to command input', () => {
  it('trims texts, sends blanks as null and the tariff as a number', () => {
    const input = toCreateInput(
      form({ firstName: '  Anne ', lastName: ' Roy  ', email: ' ', phone: ' 06 12 ', defaultTariffId: '7', sex: 'F', notes: '\n' }),
    );
    expect(input).toMatchObject({
      first_name: 'Anne',
      last_name: 'Roy',
      email: null,
      phone: '06 12',
      default_tariff_id: 7,
      sex: 'F',
      notes: null,
      civility: null,
      expected_currency: null,
      mutuelle_sessions: 0,
    });
  });

  it.each([
    ['"yes" with a count', true, '8', 8],
    ['"yes" without a count', true, '', 0],
    ['"no" with a count left over', false, '8', 0],
  ])('mutuelle %s sends %#', (_label, hasMutuelle, count, expected) => {
    expect(toCreateInput(form({ hasMutuelle, mutuelleSessionsCount: count })).mutuelle_sessions).toBe(expected);
  });

  it('reads a record back, with no allowance as "no"', () => {
    const base = { id: 4, first_name: 'Anne', last_name: 'ROY', email: null, default_tariff_id: 3 };
    expect(patientToForm({ ...base, mutuelle_sessions: 0 })).toMatchObject({ hasMutuelle: false, mutuelleSessionsCount: '', defaultTariffId: '3', email: '' });
    expect(patientToForm({ ...base, mutuelle_sessions: 6 })).toMatchObject({ hasMutuelle: true, mutuelleSessionsCount: '6' });
  });
});
