import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

// A fresh copy of the translation module, as a page opening with the given
// stored language has it (the shared one has both dictionaries loaded by the
// test set-up).
async function freshI18n(stored: string | null) {
  window.localStorage.clear();
  if (stored) window.localStorage.setItem('tolvarin.locale', stored);
  vi.resetModules();
  return import('./i18n');
}

function deferred() {
  let release!: () => void;
  const promise = new Promise<void>((resolve) => {
    release = resolve;
  });
  return { promise, release };
}

afterEach(() => {
  vi.doUnmock('./locales/en.json');
  vi.doUnmock('@/api/settings');
  vi.resetModules();
  window.localStorage.clear();
});

describe('dictionary loading', () => {
  it.each([
    ['en', 'en', 'fr'],
    [null, 'fr', 'en'],
    ['de', 'fr', 'en'],
  ] as const)('stored %j opens with only %s loaded; %s comes with the switch to it', async (stored, opening, other) => {
    const i18n = await freshI18n(stored);
    expect(i18n.useLanguageStore.getState()).toMatchObject({ language: opening, ready: false });
    await vi.waitFor(() => expect(i18n.useLanguageStore.getState().ready).toBe(true));
    expect(Object.keys(i18n.dictionaries)).toEqual([opening]);

    const switched = i18n.changeLanguage(other);
    // Nothing changes before the other dictionary is there.
    expect(i18n.useLanguageStore.getState().language).toBe(opening);
    await switched;
    expect(i18n.useLanguageStore.getState()).toMatchObject({ language: other, ready: true });
    expect(i18n.translate(other, 'common.close')).toBe(other === 'fr' ? 'Fermer' : 'Close');
  });

  it('keeps the last language asked for when an earlier file arrives later', async () => {
    const held = deferred();
    vi.doMock('./locales/en.json', async () => {
      await held.promise;
      return { default: { 'common.close': 'Close' } };
    });
    const i18n = await freshI18n('fr');
    await vi.waitFor(() => expect(i18n.useLanguageStore.getState().ready).toBe(true));

    const toEnglish = i18n.changeLanguage('en');
    await i18n.changeLanguage('fr');
    held.release();
    await toEnglish;
    expect(i18n.useLanguageStore.getState().language).toBe('fr');
    // Asked for again, the file that arrived meanwhile is used at once.
    await i18n.changeLanguage('en');
    expect(i18n.useLanguageStore.getState().language).toBe('en');
  });

  it('leaves the interface in its language when the other dictionary cannot be loaded', async () => {
    vi.doMock('./locales/en.json', () => {
      throw new Error('file not served');
    });
    const i18n = await freshI18n('fr');
    await vi.waitFor(() => expect(i18n.useLanguageStore.getState().ready).toBe(true));
    await expect(i18n.changeLanguage('en')).rejects.toThrow();
    expect(i18n.useLanguageStore.getState()).toMatchObject({ language: 'fr', ready: true });
  });
});

describe('a language chosen by the practitioner', () => {
  async function freshSwitch() {
    const setLocale = vi.fn(() => Promise.resolve(null));
    vi.doMock('@/api/settings', () => ({ settingsApi: { setLocale } }));
    const i18n = await freshI18n('fr');
    const { switchLanguage } = await import('./react');
    await vi.waitFor(() => expect(i18n.useLanguageStore.getState().ready).toBe(true));
    return { i18n, switchLanguage, setLocale };
  }

  it('is neither stored nor told to the core when its dictionary cannot be loaded', async () => {
    vi.doMock('./locales/en.json', () => {
      throw new Error('file not served');
    });
    const { i18n, switchLanguage, setLocale } = await freshSwitch();
    window.localStorage.setItem('tolvarin.locale', 'fr');
    await expect(switchLanguage('en')).rejects.toThrow();
    expect(window.localStorage.getItem('tolvarin.locale')).toBe('fr');
    expect(setLocale).not.toHaveBeenCalled();
    expect(i18n.useLanguageStore.getState().language).toBe('fr');
  });

  it('gives way to a later choice made while it was loading', async () => {
    const held = deferred();
    vi.doMock('./locales/en.json', async () => {
      await held.promise;
      return { default: { 'common.close': 'Close' } };
    });
    const { i18n, switchLanguage, setLocale } = await freshSwitch();
    const toEnglish = switchLanguage('en');
    await switchLanguage('fr');
    held.release();
    await toEnglish;
    expect(window.localStorage.getItem('tolvarin.locale')).toBe('fr');
    expect(i18n.useLanguageStore.getState().language).toBe('fr');
    expect(setLocale.mock.calls).toEqual([['fr']]);
  });
});

describe('translation provider', () => {
  it('renders the interface only once its dictionary is there, and says so when it cannot be', async () => {
    const { I18nProvider } = await import('./react');
    const { useLanguageStore } = await import('./i18n');
    useLanguageStore.setState({ language: 'fr', ready: false, failed: false });
    try {
      render(
        <I18nProvider>
          <p>interface</p>
        </I18nProvider>,
      );
      expect(screen.getByRole('status')).toHaveTextContent('Loading…');
      expect(screen.queryByText('interface')).toBeNull();

      act(() => useLanguageStore.setState({ failed: true }));
      expect(screen.getByRole('alert')).toHaveTextContent('The interface could not be loaded');

      act(() => useLanguageStore.setState({ ready: true, failed: false }));
      expect(screen.getByText('interface')).toBeInTheDocument();
    } finally {
      useLanguageStore.setState({ language: 'fr', ready: true, failed: false });
    }
  });
});
