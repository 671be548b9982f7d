import { AlertTriangle } from 'lucide-react';
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button, Card } from '@/components/ui';
import { useT } from '@/i18n/react';
import { captureException } from '@/telemetry';

// What stands in place of a part of the interface whose file could not be
// loaded (the program's files changed under the page, or the page lost
// them): a card in the interface's language that offers a reload, which
// fetches them afresh. The start gate around it keeps working.
export function LoadFailureCard() {
  const t = useT();
  return (
    <div className="failure">
      <Card padding="spacious" className="failure__card" role="alert">
        <span className="failure__badge">
          <AlertTriangle width={26} height={26} aria-hidden="true" />
        </span>
        <h2 className="h3">{t('app.load_failed.title')}</h2>
        <p className="muted">{t('app.load_failed.description')}</p>
        <Button onClick={() => window.location.reload()}>{t('error_boundary.reload')}</Button>
      </Card>
    </div>
  );
}

// Holds a part loaded on demand: when it fails, the failure is reported to
// error telemetry and `fallback` is shown instead, for good (a file that
// failed once is not asked for again before a reload).
export class LoadFailureBoundary extends Component<{ children: ReactNode; fallback: ReactNode }, { failed: boolean }> {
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
