// The interface's error for a refused command, and the rule that turns any
// refusal into a message a screen can show, translate or test.

// Whole texts of the core's business-rule refusals and the dictionary key
// shown in their place. A refusal that carries its field tag ("[date_start]
// date_start is required") is not a whole-text match and passes unchanged.
export const VALIDATION_MESSAGE_KEYS: Readonly<Record<string, string>> = {
  'future sessions must use to_do or cancelled status': 'sessions.error.future_status_to_do',
  'to_do status is only allowed for future sessions': 'sessions.error.past_status_requires_result',
  'a tariff is required to mark a session as paid': 'sessions.error.paid_requires_tariff',
  'paid sessions are locked and cannot be modified': 'sessions.error.locked_paid',
  'first session must use motive new_patient': 'sessions.error.first_session_motive',
  'cancelled/no_show sessions require a cancellation tariff': 'sessions.error.cancellation_tariff_required',
  'non-cancelled sessions cannot use a cancellation tariff': 'sessions.error.non_cancellation_tariff_only',
  'tariff must be active': 'sessions.error.tariff_inactive',
  'date_start is required': 'sessions.error.date_required',
  'duration_min must be greater than 0': 'sessions.error.duration_invalid',
  'a tariff with the same label and amount already exists': 'tariffs.form.error.duplicate',
};

export const UNKNOWN_ERROR = 'Unknown error';

export class CommandError extends Error {
  // The refusal exactly as the shell delivered it: a one-member object named
  // after the core's error variant, a plain text, or a platform error.
  readonly raw: unknown;

  constructor(message: string, raw: unknown) {
    super(message);
    this.name = 'CommandError';
    this.raw = raw;
  }
}

export function errorMessageOf(value: unknown): string {
  if (typeof value === 'string') return value === '' ? UNKNOWN_ERROR : value;
  if (value !== null && typeof value === 'object') {
    const record = value as Record<string, unknown>;
    const validation = record.ValidationError;
    if (typeof validation === 'string') {
      return Object.hasOwn(VALIDATION_MESSAGE_KEYS, validation)
        ? (VALIDATION_MESSAGE_KEYS[validation] as string)
        : validation;
    }
    if (Object.hasOwn(record, 'NotFound')) return 'error.not_found';
    for (const member of Object.values(record)) {
      if (typeof member === 'string' && member !== '') return member;
    }
  }
  return UNKNOWN_ERROR;
}

export function toCommandError(value: unknown): CommandError {
  if (value instanceof CommandError) return value;
  if (value instanceof Error) return new CommandError(value.message, value);
  return new CommandError(errorMessageOf(value), value);
}

// Whether a refusal is the core's given variant (`Unauthorized`, `NotFound`…).
export function isVariant(error: unknown, variant: string): boolean {
  const raw = error instanceof CommandError ? error.raw : error;
  return raw !== null && typeof raw === 'object' && Object.hasOwn(raw, variant);
}

// The text of any failure: an error's message, else the value as text. Used
// for refusals that reach a screen unmapped (calls through invokeRaw, whose
// refusals are the core's plain texts).
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
}
