import type { GlobalSearchResponse } from '@/api/contract.gen';
import { formatDateShort } from '@/i18n/dates';

// One line of the search results, patients first, then notes, each in the
// core's order.
export interface SearchItem {
  kind: 'patient' | 'note';
  id: string;
  patientId: string;
  label: string;
  snippet: string;
  matchSource?: 'lexical' | 'semantic' | 'hybrid';
  // Notes only: the session's start as the core stored it (to find the
  // session the note belongs to).
  sessionDate?: string;
}

const ENTITIES: Readonly<Record<string, string>> = { '&nbsp;': ' ', '&amp;': '&', '&lt;': '<', '&gt;': '>' };

// Plain text of a note extract: tags become blanks, the four usual entities
// their characters, runs of white space one blank, ends trimmed.
export function stripHtml(html: string | null | undefined): string {
  if (!html) return '';
  return html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&(nbsp|amp|lt|gt);/gi, (entity) => ENTITIES[entity.toLowerCase()] ?? entity)
    .replace(/\s+/g, ' ')
    .trim();
}

function matchSource(value: string | null | undefined): SearchItem['matchSource'] {
  return value === 'semantic' || value === 'hybrid' ? value : 'lexical';
}

export function toSearchItems(response: GlobalSearchResponse | null | undefined, locale?: string): SearchItem[] {
  if (!response) return [];
  const patients: SearchItem[] = (response.patients ?? []).map((p) => ({
    kind: 'patient',
    id: String(p.patient_id),
    patientId: String(p.patient_id),
    label: `${p.first_name} ${p.last_name}`,
    snippet: p.snippet ?? '',
  }));
  const notes: SearchItem[] = (response.notes ?? []).map((n) => {
    const date = formatDateShort(n.session_date, locale);
    return {
      kind: 'note',
      id: String(n.note_id),
      patientId: String(n.patient_id),
      label: `${n.patient_first_name} ${n.patient_last_name}${date ? ` · ${date}` : ''}`,
      snippet: stripHtml(n.snippet),
      matchSource: matchSource(n.match_source),
      sessionDate: n.session_date,
    };
  });
  return [...patients, ...notes];
}

// The text cut around every occurrence of the query, taken literally and
// ignoring case; `match` tells which pieces equal the query.
export function splitMatches(text: string, query: string): { text: string; match: boolean }[] {
  const q = query.trim();
  if (q === '') return [{ text, match: false }];
  const escaped = q.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const lower = q.toLowerCase();
  return text
    .split(new RegExp(`(${escaped})`, 'gi'))
    .filter((part) => part !== '')
    .map((part) => ({ text: part, match: part.toLowerCase() === lower }));
}

// The shortest query the search runs for, after trimming.
export const MIN_QUERY_LENGTH = 2;
export const queryIsLongEnough = (query: string) => [...query.trim()].length >= MIN_QUERY_LENGTH;
