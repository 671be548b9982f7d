import { useCallback, type ReactNode } from 'react';
import { RawIntlProvider } from 'react-intl';
import { settingsApi } from '@/api/settings';
import {
  changeLanguage,
  intlFor,
  storeLanguage,
  translate,
  useLanguageStore,
  type Language,
  type TFunction,
} from './i18n';

// The translation provider: react-intl's context for the current language.
// The dictionaries are compiled in, so there is nothing to wait for.
export function I18nProvider({ children }: { children: ReactNode }) {
  const language = useLanguageStore((s) => s.language);
  return (
    <RawIntlProvider key={language} value={intlFor(language)}>
      {children}
    </RawIntlProvider>
  );
}

export function useLanguage(): Language {
  return useLanguageStore((s) => s.language);
}

// The translation function of the current language; components using it
// render again when the language changes.
export function useT(): TFunction {
  const language = useLanguage();
  return useCallback<TFunction>((key, values, fallback) => translate(language, key, values, fallback), [language]);
}

// A language chosen by the practitioner: stored, applied to the whole
// interface, then told to the core (which localises its menus, dates and
// e-mail texts). A refusal of the core is only logged: the interface keeps
// the new language.
export async function switchLanguage(language: Language): Promise<void> {
  storeLanguage(language);
  await changeLanguage(language);
  try {
    await settingsApi.setLocale(language);
  } catch (error) {
    console.error('Failed to sync app locale', error);
  }
}
