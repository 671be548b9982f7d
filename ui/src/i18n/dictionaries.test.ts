import { parse, TYPE, type MessageFormatElement } from '@formatjs/icu-messageformat-parser';
import { describe, expect, it } from 'vitest';
import { GRANULARITIES } from '@/activity/period';
import { SETTINGS_TABS } from '@/app/routeSearch';
import { KNOWN_WARNINGS } from '@/invoices/billing';
import { SESSION_STATUSES } from '@/sessions/types';
import { NUMBER_FORMATS } from '@/settings/billing/billingForm';
import enTexts from './locales/en.json';
import frTexts from './locales/fr.json';

// Placeholder names a pattern uses, at any depth (inside plural branches too).
function placeholders(pattern: string): string[] {
  const names = new Set<string>();
  const walk = (elements: MessageFormatElement[]) => {
    for (const el of elements) {
      if (el.type === TYPE.argument || el.type === TYPE.number || el.type === TYPE.date || el.type === TYPE.time) {
        names.add(el.value);
      } else if (el.type === TYPE.plural || el.type === TYPE.select) {
        names.add(el.value);
        for (const option of Object.values(el.options)) walk(option.value);
      } else if (el.type === TYPE.tag) {
        walk(el.children);
      }
    }
  };
  walk(parse(pattern));
  return [...names].sort();
}


// The steps of the four product tours, each under its tour's prefix.
const TOUR_STEPS = [
  ...['sessions', 'patients', 'stats', 'dashboard'].map((step) => ['tour.global', step]),
  ...['filters', 'table', 'create', 'import', 'row_menu'].map((step) => ['tour.sessions', step]),
  ...['header', 'timeline', 'create'].map((step) => ['tour.patient', step]),
  ...['period', 'revenue', 'sessions'].map((step) => ['tour.activity', step]),
];

// The code's sources, tests and generated contracts aside.
const SOURCES = Object.entries(
  import.meta.glob<string>('/src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true }),
).filter(([file]) => !/\.test\.tsx?$/.test(file) && !file.startsWith('/src/test/') && !file.endsWith('/contract.gen.ts'));

// Dotted texts of the code that are not dictionary keys.
const NOT_KEYS = new Set([
  'settings.patient_name_display_order', // a local storage key
  'db.unlock.failure', // a telemetry message
  // The tours' prefixes: their steps' keys are built below.
  'tour.global',
  'tour.sessions',
  'tour.patient',
  'tour.activity',
]);

// Keys the code builds from a fixed text and a value, written with one "*"
// per value, and every value that can fill them (a list of values where
// there are several "*").
const BUILT_KEYS: Record<string, readonly (string | number | readonly string[])[]> = {
  'activity_tracking.cabinet.*': ['total_patients_all', 'zero_session_patients', 'active_patients', 'single_session_patients', 'average', 'median', 'minimum', 'maximum'],
  'activity_tracking.cabinet.*.*': [['modality', 'in_person'], ['modality', 'remote'], ['status', 'completed'], ['status', 'to_do'], ['status', 'cancelled_no_show']],
  'activity_tracking.cabinet.*_title': ['modality', 'status'],
  'activity_tracking.comparison.*': ['previous_period', 'previous_year'],
  'activity_tracking.help.*': ['total_patients_all', 'zero_session_patients', 'active_patients', 'single_session_patients'],
  'activity_tracking.no_show.*': ['current_month', 'previous_month', 'previous_year'],
  'activity_tracking.period.*': [...GRANULARITIES, 'all_data'],
  'activity_tracking.tab.*': ['financial', 'cabinet'],
  'agenda.day.*': ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'],
  'agenda.stats.period.*': ['day', 'week', 'month'],
  'agenda.view.*': ['day', 'week', 'month'],
  'backup.location.*': ['managed', 'portable', 'cloud'],
  'billing.warnings.*': KNOWN_WARNINGS,
  'concepts.type.*': ['person', 'theme', 'tag'],
  'dashboard.billing_readiness.*': ['tariff', 'identity', 'smtp'],
  'dashboard.stats.*': ['total_patients', 'sessions_week', 'unpaid'],
  'db.unlock.strength.*': ['very_weak', 'weak', 'medium', 'strong'],
  'imports.doctolib.howto.step*': [1, 2, 3, 4, 5],
  'imports.options.resolver.*.sub': ['honored', 'late', 'early'],
  'imports.options.resolver.*.title': ['honored', 'late', 'early'],
  'imports.options.resolver.upcoming.*': ['skip', 'completed', 'cancelled', 'no_show'],
  'imports.result.next_steps.*': ['see_sessions', 'import_transactions', 'complete_patients'],
  'imports.result.next_steps.*.sub': ['see_sessions', 'import_transactions', 'complete_patients'],
  'imports.sources.*.description': ['doctolib', 'manual'],
  'imports.sources.*.format': ['doctolib', 'manual'],
  'imports.sources.*.name': ['doctolib', 'manual', 'rendevo', 'planicab', 'calendia'],
  'patients.detail.tab.*': ['overview', 'notes', 'billing'],
  'patients.list.sort.*': ['asc', 'desc'],
  'patients.overview.status.*': SESSION_STATUSES,
  'sessions.billing_status.*': ['pending', 'invoiced', 'paid'],
  'sessions.bulk.*.partial': ['tariff', 'modality', 'reset_billing'],
  'sessions.bulk.*.success': ['tariff', 'modality', 'reset_billing'],
  'sessions.email_assistant.*': ['include_unsent', 'generate_missing'],
  'sessions.email_queue.status.*': ['running', 'completed', 'failed'],
  'sessions.selection.scope_value.*': ['explicit', 'all_filtered'],
  'sessions.status.*': SESSION_STATUSES,
  'settings.billing.civility.*': ['none', 'mr', 'mme', 'dr'],
  'settings.general.display.agenda.*': ['follow_up_color', 'new_patient_color', 'cancelled_color', 'external_event_color'],
  'settings.invoice_numbering.format.*': NUMBER_FORMATS.map((format) => format.toLowerCase()),
  'settings.privacy.status.*': ['granted', 'denied'],
  'settings.smtp.templates.body_*': ['single', 'multiple'],
  'settings.smtp.templates.subject_*': ['single', 'multiple'],
  'settings.tabs.*': SETTINGS_TABS,
  '*.*.description': TOUR_STEPS,
  '*.*.title': TOUR_STEPS,
};

// The keys a built key's pattern stands for.
function expand(pattern: string, values: readonly (string | number | readonly string[])[]): string[] {
  return values.map((value) => {
    const parts = typeof value === 'object' ? [...value] : [String(value)];
    return pattern.replace(/\*/g, () => parts.shift() ?? '*');
  });
}

describe('dictionaries', () => {
  const fr: Record<string, string> = frTexts;
  const en: Record<string, string> = enTexts;

  it('hold exactly the same keys in French and English', () => {
    const frKeys = Object.keys(fr).sort();
    const enKeys = Object.keys(en).sort();
    expect(frKeys.filter((k) => !Object.hasOwn(en, k))).toEqual([]);
    expect(enKeys.filter((k) => !Object.hasOwn(fr, k))).toEqual([]);
  });

  it('use lower-case dotted keys and no empty text', () => {
    for (const [key, text] of [...Object.entries(fr), ...Object.entries(en)]) {
      expect(key).toMatch(/^[a-z0-9_]+(\.[a-z0-9_]+)+$/);
      expect(text.trim(), key).not.toBe('');
    }
  });

  it('parse as ICU messages with the same placeholders in both languages', () => {
    // Its braces hold the words of an example path and are never filled.
    const examplePath = 'settings.billing.output_dir_default';
    for (const key of Object.keys(fr)) {
      if (key !== examplePath) expect(placeholders(fr[key]!), key).toEqual(placeholders(en[key]!));
    }
    expect([placeholders(fr[examplePath]!), placeholders(en[examplePath]!)]).toEqual([['année', 'mois'], ['month', 'year']]);
  });

  it('hold every key the code names', () => {
    const areas = new Set(Object.keys(fr).map((key) => key.split('.')[0]));
    const named = new Map<string, string>();
    for (const [file, text] of SOURCES) {
      // A text handed to a translation function, and any dotted text that
      // begins with a dictionary's area (a key kept in a table or a prop).
      for (const call of text.matchAll(/\b(?:t|translate|translateNow)\(\s*(?:[a-z]+,\s*)?['"]([^'"]+)['"]/g)) named.set(call[1]!, file);
      for (const literal of text.matchAll(/(['"])([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)\1/g)) {
        if (areas.has(literal[2]!.split('.')[0])) named.set(literal[2]!, file);
      }
    }
    expect(named.size).toBeGreaterThan(1000);
    const absent = [...named].filter(([key]) => !NOT_KEYS.has(key) && !(Object.hasOwn(fr, key) && Object.hasOwn(en, key)));
    expect(absent.map(([key, file]) => `${key} (${file})`)).toEqual([]);
  });

  it('hold every key the code builds, each way of building one being listed', () => {
    const built = new Map<string, string>();
    for (const [file, text] of SOURCES) {
      for (const template of text.matchAll(/`((?:[a-z0-9_.]|\$\{[^}`]*\})+)`/g)) {
        const pattern = template[1]!.replace(/\$\{[^}]*\}/g, '*');
        if (pattern.includes('*') && /[a-z]/.test(pattern) && /^[a-z0-9_*]+(\.[a-z0-9_*]+)+$/.test(pattern)) built.set(pattern, file);
      }
    }
    expect([...built].filter(([pattern]) => !Object.hasOwn(BUILT_KEYS, pattern)).map(([pattern, file]) => `${pattern} (${file})`)).toEqual([]);
    expect(Object.keys(BUILT_KEYS).filter((pattern) => !built.has(pattern))).toEqual([]);
    const keys = Object.entries(BUILT_KEYS).flatMap(([pattern, values]) => expand(pattern, values));
    expect(keys.filter((key) => !(Object.hasOwn(fr, key) && Object.hasOwn(en, key)))).toEqual([]);
  });

  // French typography: a narrow no-break space (U+202F) before ":", ";",
  // "?", "!" and "»" and after "«", so that the sign never wraps alone onto
  // the next line. English texts have none.
  it('give French texts a narrow no-break space around their high punctuation', () => {
    const ordinary = Object.entries(fr).filter(([, text]) => /[ \u00a0][:;?!»]|«[ \u00a0]/.test(text));
    expect(ordinary.map(([key]) => key)).toEqual([]);
    expect(Object.entries(en).filter(([, text]) => /\u202f/.test(text)).map(([key]) => key)).toEqual([]);
  });
});
