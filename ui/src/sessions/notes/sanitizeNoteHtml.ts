import DOMPurify from 'dompurify';

// What a note extract shown as HTML may keep: text formatting, lists,
// headings, quotes, links and neutral containers, with no script, no event
// handler and no data attribute.
const ALLOWED_TAGS = [
  'p', 'br', 'b', 'strong', 'i', 'em', 'u', 's', 'strike', 'mark', 'ul', 'ol', 'li', 'blockquote',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'a', 'span', 'div', 'pre', 'code',
];
const ALLOWED_ATTR = ['href', 'target', 'rel', 'class', 'style'];

export function sanitizeNoteHtml(text: string | null | undefined): string {
  if (typeof window === 'undefined' || text == null || text.trim() === '') return '';
  return DOMPurify.sanitize(text, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false, WHOLE_DOCUMENT: false });
}
