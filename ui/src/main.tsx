import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { RouterProvider } from 'react-router';
// The package declares (package.json "sideEffects") that, style sheets
// aside, none of its modules is imported for its effect alone: the bundler
// then leaves a module whose exports nothing in the first script uses to the
// later files, and a style sheet must be imported by name to be kept.
import './index.css';
import '@/components/ui/ui.css';
import { queryClient } from '@/api/queryClient';
import { createAppRouter } from '@/app/router';
import { startPage, whenFirstScreenCanShow } from '@/app/startup';
import { currentLanguage, loadDictionary } from '@/i18n/i18n';
import { I18nProvider } from '@/i18n/react';
import { useAccountStore } from '@/stores/account';

// Page start, in this order and without waiting for the core: the language
// (read from storage when the store was created) and the query cache, the
// router, then error telemetry, the language and the stored consent sent to
// the core, product analytics and the online listeners, then the first render
// (which waits a moment for the dictionary and the account, below).
const router = createAppRouter();

startPage();
// The start gate waits for the account: asked now, it is read while the
// dictionary arrives.
const accountRead = useAccountStore.getState().init();

const root = document.getElementById('root');
if (!root) {
  throw new Error('the page document has no #root element');
}

// The first render waits (a quarter of a second at most) for the opening
// language's dictionary, asked for when the translation module loaded, and
// for the account, so that it draws the gate's first screen at once.
void whenFirstScreenCanShow([loadDictionary(currentLanguage()), accountRead]).then(() =>
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <I18nProvider>
          <RouterProvider router={router} />
        </I18nProvider>
      </QueryClientProvider>
    </StrictMode>,
  ),
);
