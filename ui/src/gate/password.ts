// Rules for every new master password: a minimum length, enforced, and four
// pieces of advice that only colour the strength meter.

export const MIN_MASTER_PASSWORD_LENGTH = 16;

export type PasswordStrength = 'very_weak' | 'weak' | 'medium' | 'strong';

// Characters, not UTF-16 units: an emoji counts once.
export const passwordLength = (password: string) => [...password].length;

const hasLower = (p: string) => /[a-z]/.test(p);
const hasUpper = (p: string) => /[A-Z]/.test(p);
const hasDigit = (p: string) => /[0-9]/.test(p);
// Anything that is not an ASCII letter or digit, accented letters included.
const hasSymbol = (p: string) => /[^A-Za-z0-9]/.test(p);

export function passwordStrength(password: string): PasswordStrength {
  if (password === '') return 'very_weak';
  const length = passwordLength(password);
  let score = 0;
  if (length >= 16) score += 1;
  if (length >= 20) score += 1;
  if (hasLower(password) && hasUpper(password)) score += 1;
  if (hasDigit(password)) score += 1;
  if (hasSymbol(password)) score += 1;
  if (score <= 1) return 'very_weak';
  if (score === 2) return 'weak';
  if (score === 3) return 'medium';
  return 'strong';
}

export interface PasswordRuleChecks {
  minLength: boolean;
  lowercase: boolean;
  uppercase: boolean;
  digit: boolean;
  symbol: boolean;
}

export function passwordRuleChecks(password: string, minLength = MIN_MASTER_PASSWORD_LENGTH): PasswordRuleChecks {
  return {
    minLength: passwordLength(password) >= minLength,
    lowercase: hasLower(password),
    uppercase: hasUpper(password),
    digit: hasDigit(password),
    symbol: hasSymbol(password),
  };
}

// An error line of a password form: a dictionary key (or a text of the core
// shown as it is) with its values.
export interface ErrorLine {
  key: string;
  values?: Record<string, number>;
}

// Why a new master password is not taken, checked in this order: too short,
// the same as the current one (when changing it), or not confirmed.
export function newPasswordProblem(password: string, confirmation: string, current?: string): ErrorLine | null {
  if (passwordLength(password) < MIN_MASTER_PASSWORD_LENGTH) {
    return { key: 'db.unlock.min_length', values: { min: MIN_MASTER_PASSWORD_LENGTH } };
  }
  if (current !== undefined && password === current) return { key: 'db.password_change.same_as_current' };
  if (password !== confirmation) return { key: 'db.unlock.mismatch' };
  return null;
}

// A typed recovery code: ASCII letters and digits only, upper case, at most
// 26, in groups of five joined by hyphens. Look-alike letters are left to
// the core.
export const RECOVERY_CODE_LENGTH = 26;

export function formatRecoveryCodeInput(text: string): string {
  const kept = text.replace(/[^A-Za-z0-9]/g, '').toUpperCase().slice(0, RECOVERY_CODE_LENGTH);
  return (kept.match(/.{1,5}/g) ?? []).join('-');
}

export const recoveryCodeCharacters = (formatted: string) => formatted.replace(/-/g, '').length;
