import { createIntl, createIntlCache, type IntlShape } from 'react-intl';
import { create } from 'zustand';

// Two flat dictionaries with the same keys: lower-case dotted paths mapped
// to ICU message patterns. French is the default language.
export const SUPPORTED_LANGUAGES = ['fr', 'en'] as const;
export type Language = (typeof SUPPORTED_LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = 'fr';
export const LOCALE_STORAGE_KEY = 'tolvarin.locale';

export type Dictionary = Record<string, string>;

// Each dictionary is a file of its own in the built interface, loaded the
// first time its language is needed: the page's first script carries
// neither, and only the language the interface opens in is read before the
// first render. Both files travel inside the program like every other one.
const loaders: Record<Language, () => Promise<{ default: Dictionary }>> = {
  fr: () => import('./locales/fr.json'),
  en: () => import('./locales/en.json'),
};

// The dictionaries loaded so far, by language.
export const dictionaries: Partial<Record<Language, Dictionary>> = {};
const pending: Partial<Record<Language, Promise<Dictionary>>> = {};

// Loads a language's dictionary once; a failed load is forgotten, so that
// the next request tries again.
export function loadDictionary(language: Language): Promise<Dictionary> {
  const loaded = dictionaries[language];
  if (loaded) return Promise.resolve(loaded);
  return (pending[language] ??= loaders[language]().then(
    (module) => {
      delete pending[language];
      return (dictionaries[language] = module.default);
    },
    (error: unknown) => {
      delete pending[language];
      throw error;
    },
  ));
}

// Whether a text is a key of the language's dictionary.
export function isDictionaryKey(language: Language, text: string): boolean {
  const messages = dictionaries[language];
  return messages !== undefined && Object.hasOwn(messages, text);
}

export type TranslationValues = Record<string, string | number | boolean | null | undefined | Date>;

export function isLanguage(value: unknown): value is Language {
  return value === 'fr' || value === 'en';
}

// The stored choice; any other stored value counts as no choice. The
// language of the browser or of the system is never consulted.
export function readStoredLanguage(): Language | null {
  try {
    const stored = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return isLanguage(stored) ? stored : null;
  } catch {
    return null;
  }
}

export function storeLanguage(language: Language): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, language);
  } catch {
    // Storage refused (private mode): the choice lasts until the page closes.
  }
}

// The formatting locale of a language code; another text is a locale itself.
export function localeFor(code?: string | null): string {
  const language = code ?? useLanguageStore.getState().language ?? DEFAULT_LANGUAGE;
  if (language === 'fr') return 'fr-FR';
  if (language === 'en') return 'en-GB';
  return language;
}

const cache = createIntlCache();
// Set by the formatter when a pattern cannot be formatted; read right after
// each call (the page has one thread).
let formatFailed = false;

function buildIntl(language: Language): IntlShape {
  return createIntl(
    {
      locale: localeFor(language),
      defaultLocale: 'fr-FR',
      messages: dictionaries[language] ?? {},
      onError: () => {
        formatFailed = true;
      },
    },
    cache,
  );
}

// Built once the language's dictionary is there (never cached empty).
const intls: Partial<Record<Language, IntlShape>> = {};
export function intlFor(language: Language): IntlShape {
  if (!dictionaries[language]) return buildIntl(language);
  return (intls[language] ??= buildIntl(language));
}

// Whether a pattern reads as itself: no placeholder, no tag and no quoted
// apostrophe, so that formatting it would give it back unchanged. Such texts
// (most of the dictionary, and every text of the start gate) are taken as
// they are: the formatter, whose first use sets up the browser's locale data
// (tens of milliseconds), is then not on the way to the gate's first screen.
const FORMATTED = /[{}<>]|''/;
export function isPlainPattern(pattern: string): boolean {
  return !FORMATTED.test(pattern);
}

// The text of a key in the given language with its placeholders filled. A
// key the dictionary does not hold gives the default text, else the key
// itself, so a core message that is not a key passes through unchanged; a
// pattern that cannot be formatted gives "invalid".
export function translate(
  language: Language,
  key: string,
  valuesOrDefault?: TranslationValues | string,
  defaultText?: string,
): string {
  const values = typeof valuesOrDefault === 'object' ? valuesOrDefault : undefined;
  const fallback = typeof valuesOrDefault === 'string' ? valuesOrDefault : defaultText;
  if (!isDictionaryKey(language, key)) return fallback ?? key;
  const pattern = dictionaries[language]![key]!;
  if (isPlainPattern(pattern)) return pattern;
  formatFailed = false;
  const text = intlFor(language).formatMessage({ id: key }, values as Record<string, string | number>);
  if (formatFailed) {
    formatFailed = false;
    return 'invalid';
  }
  return String(text);
}

export type TFunction = (key: string, valuesOrDefault?: TranslationValues | string, defaultText?: string) => string;

// `language` is the interface's language; `ready` tells whether its
// dictionary has arrived (the first render waits for it), `failed` that the
// first load could not be done.
interface LanguageState {
  language: Language;
  ready: boolean;
  failed: boolean;
  setLanguage: (language: Language) => void;
}

export const useLanguageStore = create<LanguageState>((set) => ({
  language: readStoredLanguage() ?? DEFAULT_LANGUAGE,
  ready: false,
  failed: false,
  setLanguage: (language) => set({ language, ready: dictionaries[language] !== undefined }),
}));

// The language the page opens in is asked for as soon as this code runs,
// so that its file arrives while the rest of the first script starts.
const opening = useLanguageStore.getState().language;
loadDictionary(opening).then(
  () => {
    if (useLanguageStore.getState().language === opening) useLanguageStore.setState({ ready: true });
  },
  (error: unknown) => {
    console.error('Failed to load the dictionary', error);
    if (useLanguageStore.getState().language === opening) useLanguageStore.setState({ failed: true });
  },
);

export function currentLanguage(): Language {
  return useLanguageStore.getState().language;
}

// Switches the interface once the new language's dictionary is there, so
// that no screen ever shows keys in its place; every component showing
// translated text then renders again in the new language. Of several quick
// switches the last one asked for wins, whichever file arrives first.
// Storing the choice and telling the core are the caller's steps (see
// switchLanguage). Rejects, leaving the interface as it was, when the
// dictionary cannot be loaded.
let switchRequest = 0;
export async function changeLanguage(language: Language): Promise<void> {
  const request = ++switchRequest;
  await loadDictionary(language);
  if (request === switchRequest) useLanguageStore.getState().setLanguage(language);
}

// The translation function of the current language, for code outside
// components (toasts raised from event handlers of the shell).
export const t: TFunction = (key, valuesOrDefault, defaultText) =>
  translate(currentLanguage(), key, valuesOrDefault, defaultText);
