import { describe, expect, it } from 'vitest';
import { formatRecoveryCodeInput, newPasswordProblem, passwordRuleChecks, passwordStrength } from './password';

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

describe('a new master password', () => {
  const good = 'correct horse battery staple';
  it.each<[string, string, string | undefined, string | null]>([
    ['fifteen chars!!', 'fifteen chars!!', undefined, 'db.unlock.min_length'],
    ['🔑'.repeat(15), '🔑'.repeat(15), undefined, 'db.unlock.min_length'],
    [good, good, good, 'db.password_change.same_as_current'],
    [good, `${good}.`, undefined, 'db.unlock.mismatch'],
    ['short', 'other', 'short', 'db.unlock.min_length'],
    [good, good, 'the old one', null],
    ['🔑'.repeat(16), '🔑'.repeat(16), undefined, null],
  ])('%j confirmed as %j (current %j) is refused with %s', (password, confirmation, current, key) => {
    expect(newPasswordProblem(password, confirmation, current)?.key ?? null).toBe(key);
  });
});
