import { AlertTriangle } from 'lucide-react';
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button, Card } from '@/components/ui';
import { useT } from '@/i18n/react';
import { captureException } from '@/telemetry';

// The card that stands in place of a part of the interface that failed: what
// went wrong, in the interface's language, and a reload, which fetches the
// program's files afresh.
export function FailureCard({ title, description }: { title: string; description: string }) {
  const t = useT();
  return (
    <div className="failure">
      <Card padding="spacious" className="failure__card" role="alert">
        <span className="failure__badge">
          <AlertTriangle width={26} height={26} aria-hidden="true" />
        </span>
        <h2 className="h3">{title}</h2>
        <p className="muted">{description}</p>
        <Button onClick={() => window.location.reload()}>{t('error_boundary.reload')}</Button>
      </Card>
    </div>
  );
}

// In place of a part whose file could not be loaded (the program's files
// changed under the page, or the page lost them). The start gate around it
// keeps working.
export function LoadFailureCard() {
  const t = useT();
  return <FailureCard title={t('app.load_failed.title')} description={t('app.load_failed.description')} />;
}

// Holds a part that may fail (its file not loaded, or its rendering): the
// failure is reported to error telemetry and `fallback` is shown instead,
// for good, also across navigation (a file that failed once is not asked
// for again before a reload).
export class FailureBoundary extends Component<{ children: ReactNode; fallback: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    captureException(error, { extra: { componentStack: info.componentStack ?? '' } });
  }

  override render(): ReactNode {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
