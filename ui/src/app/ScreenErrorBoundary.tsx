import { AlertTriangle } from 'lucide-react';
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button, Card } from '@/components/ui';
import { useT } from '@/i18n/react';
import { captureException } from '@/telemetry';

function FailureCard() {
  const t = useT();
  return (
    <div className="failure">
      <Card padding="spacious" className="failure__card" role="alert">
        <span className="failure__badge">
          <AlertTriangle width={26} height={26} aria-hidden="true" />
        </span>
        <h2 className="h3">{t('error_boundary.title')}</h2>
        <p className="muted">{t('error_boundary.description')}</p>
        <Button onClick={() => window.location.reload()}>{t('error_boundary.reload')}</Button>
      </Card>
    </div>
  );
}

// Wraps the routed screen only: a screen that fails while rendering is
// replaced by a card until the page is reloaded, also across navigation; the
// sidebar, the top bar and the dialogs keep working.
export class ScreenErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    captureException(error, { extra: { componentStack: info.componentStack ?? '' } });
  }

  override render(): ReactNode {
    return this.state.failed ? <FailureCard /> : this.props.children;
  }
}
