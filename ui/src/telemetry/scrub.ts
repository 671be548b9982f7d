// What may leave the page in a report or a usage event. Nothing typed by the
// practitioner and nothing read from the practice data may leave: error texts
// shown on screen can quote a patient's name, a note or a file path, so a
// report carries only values whose shape is a code written in the program
// (an area, a command name, a variant) beside numbers and booleans, and
// every other text becomes "[Filtered]".

export const FILTERED = '[Filtered]';

// Member names that always hold clinical or billing data.
const SENSITIVE_NAMES = [
  'patient',
  'patientName',
  'patient_name',
  'patientId',
  'patient_id',
  'note',
  'notes',
  'billing',
  'billingAmount',
  'billing_amount',
  'transcript',
  'sessionNotes',
  'session_notes',
  'sessionNote',
  'session_note',
] as const;

// The names the analytics client is told never to send.
export const SENSITIVE_PROPERTY_DENY_LIST: readonly string[] = SENSITIVE_NAMES;

const SENSITIVE_FRAGMENTS = ['patient', 'billing', 'transcript', 'sessionnote'];
const BREADCRUMB_TERMS = ['patient', 'note', 'billing', 'transcript'];

const reduceKey = (key: string) => key.replace(/[^A-Za-z0-9]/g, '').toLowerCase();
const REDUCED_NAMES = new Set(SENSITIVE_NAMES.map(reduceKey));

// Whether a member name may hold patient, note, billing or transcript data
// (compared on its letters and digits, lower-cased).
export function isSensitiveKey(key: string): boolean {
  const reduced = reduceKey(key);
  if (REDUCED_NAMES.has(reduced)) return true;
  return SENSITIVE_FRAGMENTS.some((fragment) => reduced.includes(fragment));
}

// A copy in which every member with a sensitive name holds "[Filtered]", at
// any depth; arrays are walked element by element.
export function scrubSensitive<T>(value: T): T {
  if (Array.isArray(value)) return value.map((element) => scrubSensitive(element)) as T;
  if (value !== null && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(value as Record<string, unknown>)) {
      out[key] = isSensitiveKey(key) ? FILTERED : scrubSensitive(member);
    }
    return out as T;
  }
  return value;
}

// The shape of a code written in the program: ASCII letters, digits, "_",
// ".", ":" or "-", at most 64 characters.
export function isCodeLike(value: string): boolean {
  return value.length > 0 && value.length <= 64 && /^[A-Za-z0-9_.:-]+$/.test(value);
}

// Keeps numbers, booleans and null; a text stays only when its member is one
// of `codeMembers` and the text has the shape of a code (elements of an
// array count as their member's); every other text becomes "[Filtered]";
// members with a sensitive name are "[Filtered]" whatever their value.
// Anything that is not plain data (a function, an error object) is written
// as "[Filtered]" too.
export function keepOnlyCodes(value: unknown, codeMembers: ReadonlySet<string>, member = ''): unknown {
  if (value === null || typeof value === 'boolean') return value;
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string') return codeMembers.has(member) && isCodeLike(value) ? value : FILTERED;
  if (Array.isArray(value)) return value.map((element) => keepOnlyCodes(element, codeMembers, member));
  if (typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    const out: Record<string, unknown> = {};
    for (const [key, child] of Object.entries(value as Record<string, unknown>)) {
      out[key] = isSensitiveKey(key) ? FILTERED : keepOnlyCodes(child, codeMembers, key);
    }
    return out;
  }
  if (value === undefined) return undefined;
  return FILTERED;
}

export interface BreadcrumbLike {
  category?: string;
  message?: string;
  data?: unknown;
}

// Drops a breadcrumb whose message or category mentions a patient, a note,
// billing or a transcript; the others go on without their data.
export function scrubBreadcrumb<B extends BreadcrumbLike>(crumb: B): Omit<B, 'data'> | null {
  const message = (crumb.message ?? '').toLowerCase();
  const category = (crumb.category ?? '').toLowerCase();
  if (BREADCRUMB_TERMS.some((term) => message.includes(term) || category.includes(term))) return null;
  const { data: _data, ...rest } = crumb;
  return rest;
}

// The operating system named by a user-agent text.
export function detectOs(userAgent: string): 'windows' | 'macos' | 'linux' | 'unknown' {
  const text = userAgent.toLowerCase();
  if (text.includes('windows')) return 'windows';
  if (text.includes('mac os') || text.includes('macintosh') || text.includes('darwin')) return 'macos';
  if (text.includes('linux')) return 'linux';
  return 'unknown';
}
