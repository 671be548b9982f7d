import { createIntl, createIntlCache, type IntlShape } from 'react-intl';
import { create } from 'zustand';
import en from './locales/en.json';
import fr from './locales/fr.json';

// Two flat dictionaries with the same keys: lower-case dotted paths mapped
// to ICU message patterns. French is the default language.
export const SUPPORTED_LANGUAGES = ['fr', 'en'] as const;
export type Language = (typeof SUPPORTED_LANGUAGES)[number];
export const DEFAULT_LANGUAGE: Language = 'fr';
export const LOCALE_STORAGE_KEY = 'tolvarin.locale';

export const dictionaries: Record<Language, Record<string, string>> = { fr, en };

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
      messages: dictionaries[language],
      onError: () => {
        formatFailed = true;
      },
    },
    cache,
  );
}

const intls: Partial<Record<Language, IntlShape>> = {};
export function intlFor(language: Language): IntlShape {
  return (intls[language] ??= buildIntl(language));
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
  const messages = dictionaries[language];
  if (!Object.hasOwn(messages, key)) return fallback ?? key;
  formatFailed = false;
  const text = intlFor(language).formatMessage({ id: key }, values as Record<string, string | number>);
  if (formatFailed) {
    formatFailed = false;
    return 'invalid';
  }
  return String(text);
}

export type TFunction = (key: string, valuesOrDefault?: TranslationValues | string, defaultText?: string) => string;

interface LanguageState {
  language: Language;
  setLanguage: (language: Language) => void;
}

export const useLanguageStore = create<LanguageState>((set) => ({
  language: readStoredLanguage() ?? DEFAULT_LANGUAGE,
  setLanguage: (language) => set({ language }),
}));

export function currentLanguage(): Language {
  return useLanguageStore.getState().language;
}

// Switches the interface; every component showing translated text renders
// again in the new language. Storing the choice and telling the core are the
// caller's steps (see switchLanguage).
export function changeLanguage(language: Language): Promise<void> {
  useLanguageStore.getState().setLanguage(language);
  return Promise.resolve();
}

// The translation function of the current language, for code outside
// components (toasts raised from event handlers of the shell).
export const t: TFunction = (key, valuesOrDefault, defaultText) =>
  translate(currentLanguage(), key, valuesOrDefault, defaultText);
