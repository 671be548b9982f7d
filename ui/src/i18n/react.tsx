import { Fragment, useCallback, type ReactNode } from 'react';
import { settingsApi } from '@/api/settings';
import {
  changeLanguage,
  loadDictionary,
  storeLanguage,
  translate,
  useLanguageStore,
  type Language,
  type TFunction,
} from './i18n';

// The translation provider. Until the current language's dictionary has
// arrived nothing of the interface is rendered (it would show keys); a
// dictionary that cannot be loaded leaves the page with the one thing it can
// still say, in both languages. Texts are read through `useT` (nothing reads
// a formatter from the context, so none is built before a text needs one);
// a change of language renders the whole interface afresh in the new one.
export function I18nProvider({ children }: { children: ReactNode }) {
  const language = useLanguageStore((s) => s.language);
  const ready = useLanguageStore((s) => s.ready);
  const failed = useLanguageStore((s) => s.failed);
  if (!ready) {
    return (
      <p className="i18n-waiting" role={failed ? 'alert' : 'status'}>
        {failed
          ? "L'interface n'a pas pu être chargée. Rechargez la page. / The interface could not be loaded. Reload the page."
          : 'Loading…'}
      </p>
    );
  }
  return <Fragment key={language}>{children}</Fragment>;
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

// A language chosen by the practitioner: once its dictionary is there,
// stored, applied to the whole interface, then told to the core (which
// localises its menus, dates and e-mail texts). A refusal of the core is
// only logged: the interface keeps the new language. Rejects, with nothing
// stored nor told, when the dictionary cannot be loaded; a choice made
// while an earlier one was still loading wins over it.
let latestChoice = 0;
export async function switchLanguage(language: Language): Promise<void> {
  const choice = ++latestChoice;
  await loadDictionary(language);
  if (choice !== latestChoice) return;
  storeLanguage(language);
  await changeLanguage(language);
  try {
    await settingsApi.setLocale(language);
  } catch (error) {
    console.error('Failed to sync app locale', error);
  }
}
