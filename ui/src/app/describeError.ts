import { t as translateNow } from '@/i18n/i18n';

// The text the shell shows for an error in a toast: the error's message, or
// the value as text; an empty, unformattable ("invalid") or "[object Object]"
// text gives the generic unknown-error text instead.
export function describeError(error: unknown, t: (key: string) => string = translateNow): string {
  const text = error instanceof Error ? error.message : String(error);
  const probe = text.trim().toLowerCase();
  if (probe === '' || probe === 'invalid' || probe === '[object object]') return t('common.error_unknown');
  return text;
}
