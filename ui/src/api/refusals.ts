// The one classifier of the refusals the start-up and password commands
// answer as plain texts. The texts come from the core's own table (in the
// generated contract), so the page never looks for a phrase of its own.
import { refusalPrefixes, refusalTexts } from './contract.gen';
import { errorText } from './errors';

export type RefusalKind = keyof typeof refusalTexts | keyof typeof refusalPrefixes;

// The kind of `failure` (a refusal text, or the error carrying it), or null
// for any other failure. Case does not matter.
export function refusalKind(failure: unknown): RefusalKind | null {
  const text = errorText(failure).trim().toLowerCase();
  for (const [kind, refusal] of Object.entries(refusalTexts)) {
    if (text === refusal.toLowerCase()) return kind as RefusalKind;
  }
  for (const [kind, prefixes] of Object.entries(refusalPrefixes)) {
    if (prefixes.some((prefix) => text.startsWith(prefix))) return kind as RefusalKind;
  }
  return null;
}
