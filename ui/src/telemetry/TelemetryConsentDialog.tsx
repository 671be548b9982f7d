import { BarChart3, ShieldCheck } from 'lucide-react';
import { Button, DialogActions, Modal } from '@/components/ui';
import { useT } from '@/i18n/react';
import './telemetry.css';

export interface TelemetryConsentDialogProps {
  open: boolean;
  onAccept: () => void;
  onDecline: () => void;
}

// The usage-statistics question. Closing it in any way other than the
// accept button (Escape, the close button, the backdrop) declines.
export function TelemetryConsentDialog({ open, onAccept, onDecline }: TelemetryConsentDialogProps) {
  const t = useT();
  return (
    <Modal
      isOpen={open}
      onClose={onDecline}
      size="md"
      title={t('telemetry.consent.title')}
      className="consent"
      footer={
        <DialogActions
          actions={
            <>
              <Button variant="outline" onClick={onDecline}>
                {t('telemetry.consent.decline')}
              </Button>
              <Button onClick={onAccept}>{t('telemetry.consent.accept')}</Button>
            </>
          }
        />
      }
    >
      <div className="stack-16">
        <div className="consent__lead">
          <span className="consent__badge" aria-hidden="true">
            <BarChart3 width={20} height={20} />
          </span>
          <p>{t('telemetry.consent.body')}</p>
        </div>
        <p className="consent__note">
          <ShieldCheck width={16} height={16} aria-hidden="true" />
          <span>{t('telemetry.consent.body_secondary')}</span>
        </p>
      </div>
    </Modal>
  );
}
