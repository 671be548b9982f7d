import type { ReactNode } from 'react';
import { useT } from '@/i18n/react';
import { FailureBoundary, FailureCard } from './LoadFailure';

function ScreenFailureCard() {
  const t = useT();
  return <FailureCard title={t('error_boundary.title')} description={t('error_boundary.description')} />;
}

// Wraps the routed screen only: a screen that fails while rendering is
// replaced by a card until the page is reloaded; the sidebar, the top bar
// and the dialogs keep working.
export function ScreenErrorBoundary({ children }: { children: ReactNode }) {
  return <FailureBoundary fallback={<ScreenFailureCard />}>{children}</FailureBoundary>;
}
