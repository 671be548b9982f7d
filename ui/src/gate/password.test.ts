import { describe, expect, it } from 'vitest';
import { formatRecoveryCodeInput, passwordRuleChecks, passwordStrength } from './password';

describe('password strength', () => {
  it.each([
    ['', 'very_weak'],
    ['abc', 'very_weak'],
    ['abcdefghijklmnop', 'very_weak'],
    ['abcdefghijklmnop1', 'weak'],
    ['abcd efgh ijkl mnop q', 'medium'],
    ['Abcdefghijklmnop1', 'medium'],
    ['Abcdefghijklmnop1!', 'strong'],
    ['Abcdefghijklmnopqrs1!', 'strong'],
    ['éééééééééééééééé', 'weak'],
  ])('%j is %s', (password, level) => {
    expect(passwordStrength(password)).toBe(level);
  });

  it('checks each rule on its own; an accented letter is a symbol', () => {
    expect(passwordRuleChecks('abcd efgh ijkl mnop q')).toEqual({
      minLength: true,
      lowercase: true,
      uppercase: false,
      digit: false,
      symbol: true,
    });
    expect(passwordRuleChecks('é')).toEqual({ minLength: false, lowercase: false, uppercase: false, digit: false, symbol: true });
  });
});

describe('recovery code input', () => {
  it.each([
    ['abcde fghij', 'ABCDE-FGHIJ'],
    ['abcde-fghij-klmno-pqrst-uvwxy-z', 'ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-Z'],
    ['abcdefghijklmnopqrstuvwxyz7', 'ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-Z'],
    ['a0o1-é!', 'A0O1'],
    ['', ''],
  ])('%j is shown as %j', (typed, shown) => {
    expect(formatRecoveryCodeInput(typed)).toBe(shown);
  });
});
