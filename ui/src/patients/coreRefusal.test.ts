import { describe, expect, it } from 'vitest';
import { toCommandError } from '@/api/errors';
import { fieldRefusalOf } from './coreRefusal';

// The refusals of the core's patient checks, word for word as it sends them.
describe("the core's patient refusals", () => {
  it.each([
    ['first_name is required', 'firstName', 'first_name_required', undefined],
    ['last_name is required', 'lastName', 'last_name_required', undefined],
    ['first_name must be at most 100 characters', 'firstName', 'too_long', { max: 100 }],
    ['last_name must not contain emojis', 'lastName', 'no_emoji', undefined],
    ['preferred_first_name must be at most 100 characters', 'preferredFirstName', 'too_long', { max: 100 }],
    ['valeur invalide pour mutuelle_sessions : doit être entre 0 et 12, reçu 13', 'mutuelleSessionsCount', 'mutuelle_sessions_max', undefined],
    ['[email] must be at most 255 characters', 'email', 'too_long', { max: 255 }],
    ['[email] format is invalid', 'email', 'email_invalid', undefined],
    ['[phone] must be at most 20 characters', 'phone', 'too_long', { max: 20 }],
    ['valeur invalide pour civility : valeur non autorisée : mlle', 'civility', 'invalid_choice', undefined],
    ['[sex] must be one of F, M, X', 'sex', 'invalid_choice', undefined],
    ['[birth_date] must use format YYYY-MM-DD', 'birthDate', 'birth_date_invalid', undefined],
    ['address_number must be at most 20 characters', 'addressNumber', 'too_long', { max: 20 }],
    ['address_type must be at most 50 characters', 'addressType', 'too_long', { max: 50 }],
    ['address_street must be at most 200 characters', 'addressStreet', 'too_long', { max: 200 }],
    ['address_postal_code must be at most 10 characters', 'addressPostalCode', 'too_long', { max: 10 }],
    ['address_city must be at most 100 characters', 'addressCity', 'too_long', { max: 100 }],
    ['address_complement must be at most 200 characters', 'addressComplement', 'too_long', { max: 200 }],
    ['valeur invalide pour notes : longueur maximale 20000, reçu 20001', 'notes', 'too_long', { max: 20000 }],
    ['[expected_currency] unknown currency code', 'expectedCurrency', 'invalid_choice', undefined],
    ['[default_tariff_id] tarif introuvable : 42', 'defaultTariffId', 'tariff_not_found', undefined],
  ])('%j shows under its field', (text, field, key, values) => {
    expect(fieldRefusalOf(toCommandError({ ValidationError: text }))).toEqual({
      field,
      error: values ? { key: `patients.form.validation.${key}`, values } : { key: `patients.form.validation.${key}` },
    });
  });

  it.each([
    ['another kind of refusal', { Database: '[create_patient] sqlite error: disk full' }],
    ['a field the form does not have', { ValidationError: '[tags] must be at most 10 characters' }],
    ['a text of another shape', { ValidationError: 'something went wrong' }],
    ['a plain text', 'invalid args'],
  ])('%s is left to the general save error', (_label, raw) => {
    expect(fieldRefusalOf(toCommandError(raw))).toBeNull();
  });
});
