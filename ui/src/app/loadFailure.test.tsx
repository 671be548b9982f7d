import { render, screen } from '@testing-library/react';
import { lazy, Suspense } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useLanguageStore } from '@/i18n/i18n';
import { I18nProvider } from '@/i18n/react';
import { FailureBoundary, LoadFailureCard } from './LoadFailure';

afterEach(() => {
  useLanguageStore.setState({ language: 'fr' });
});

describe('a part of the interface whose file cannot be loaded', () => {
  it.each([
    ['fr', "Une partie de l'application n'a pas pu être chargée", 'Recharger'],
    ['en', 'Part of the application could not be loaded', 'Reload'],
  ] as const)('is told in %s beside what did load', async (language, title, reload) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    useLanguageStore.setState({ language });
    // As the browser refuses the import of a file that is gone.
    const Lost = lazy(() => Promise.reject(new TypeError('Failed to fetch dynamically imported module: /assets/AppFrame.js')));
    render(
      <I18nProvider>
        <p>gate</p>
        <FailureBoundary fallback={<LoadFailureCard />}>
          <Suspense fallback={null}>
            <Lost />
          </Suspense>
        </FailureBoundary>
      </I18nProvider>,
    );
    expect(await screen.findByRole('heading', { name: title })).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent(language === 'fr' ? 'Rechargez la page' : 'Reload the page');
    expect(screen.getByRole('button', { name: reload })).toBeInTheDocument();
    expect(screen.getByText('gate')).toBeInTheDocument();
  });
});
