import { formatMonthName } from '@/i18n/dates';
import { sanitizeNoteHtml } from '@/sessions/notes/sanitizeNoteHtml';

export type TemplateKind = 'single' | 'multiple';

export const SUBJECT_MAX = 200;

// The placeholders the core replaces when it sends (every occurrence, exact
// spelling only).
export const PLACEHOLDERS = [
  '{{first_name}}',
  '{{last_name}}',
  '{{prenom}}',
  '{{nom}}',
  '{{current_month}}',
  '{{session_month}}',
  '{{invoice_month}}',
  '{{month}}',
  '{{mois}}',
  '{{year}}',
  '{{année}}',
  '{{annee}}',
  '{{invoice_count}}',
] as const;

export type Placeholder = (typeof PLACEHOLDERS)[number];

// The chips above the editors, with the key (after Ctrl/Cmd + Alt) that
// inserts the same placeholder in a body.
export const INSERT_CHIPS: readonly { label: string; token: Placeholder; code: string }[] = [
  { label: 'settings.smtp.templates.insert_first_name', token: '{{first_name}}', code: 'KeyP' },
  { label: 'settings.smtp.templates.insert_last_name', token: '{{last_name}}', code: 'KeyN' },
  { label: 'settings.smtp.templates.insert_current_month', token: '{{current_month}}', code: 'KeyM' },
  { label: 'settings.smtp.templates.insert_invoice_month', token: '{{session_month}}', code: 'KeyI' },
  { label: 'settings.smtp.templates.insert_year', token: '{{year}}', code: 'KeyY' },
];

export const SAMPLE_FIRST_NAME = 'Camille';
export const SAMPLE_LAST_NAME = 'Martin';
// The session month of the preview: 1 March 2026.
const SAMPLE_SESSION_DATE = new Date(2026, 2, 1);

export function templateSamples(now: Date = new Date()): Record<Placeholder, string> {
  const currentMonth = formatMonthName(now);
  const sessionMonth = formatMonthName(SAMPLE_SESSION_DATE);
  return {
    '{{first_name}}': SAMPLE_FIRST_NAME,
    '{{prenom}}': SAMPLE_FIRST_NAME,
    '{{last_name}}': SAMPLE_LAST_NAME,
    '{{nom}}': SAMPLE_LAST_NAME,
    '{{current_month}}': currentMonth,
    '{{session_month}}': sessionMonth,
    '{{invoice_month}}': sessionMonth,
    '{{month}}': sessionMonth,
    '{{mois}}': sessionMonth,
    '{{year}}': '2026',
    '{{année}}': '2026',
    '{{annee}}': '2026',
    '{{invoice_count}}': '3',
  };
}

export function fillTemplate(text: string, samples: Record<Placeholder, string>): string {
  let out = text;
  for (const placeholder of PLACEHOLDERS) out = out.replaceAll(placeholder, samples[placeholder]);
  return out;
}

// Whether a body is the editor's HTML rather than plain text (the defaults).
export function isHtmlBody(text: string): boolean {
  return /<\/?[a-z][^>]*>/i.test(text);
}

const escapeHtml = (text: string) => text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');

// A body as the editor shows it: HTML as it is, plain text as one paragraph
// per line (an empty line an empty paragraph).
export function toEditorHtml(text: string): string {
  if (text === '' || isHtmlBody(text)) return text;
  return text
    .split('\n')
    .map((line) => `<p>${escapeHtml(line)}</p>`)
    .join('');
}

// The preview of a body with the sample values: empty paragraphs keep their
// height, and the result is sanitised before it is shown as HTML.
export function previewBodyHtml(text: string, samples: Record<Placeholder, string>): string {
  const filled = fillTemplate(toEditorHtml(text), samples).replace(/<p>\s*<\/p>/g, '<p><br></p>');
  return sanitizeNoteHtml(filled);
}

// `value` with `token` in place of its characters start..end, and where the
// cursor goes next.
export function insertAt(value: string, start: number, end: number, token: string): { value: string; caret: number } {
  const from = Math.max(0, Math.min(start, value.length));
  const to = Math.max(from, Math.min(end, value.length));
  return { value: value.slice(0, from) + token + value.slice(to), caret: from + token.length };
}
