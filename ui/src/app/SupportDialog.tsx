import { Mail } from 'lucide-react';
import { useEffect, useState } from 'react';
import { supportApi } from '@/api/support';
import { Button, DialogActions, FormError, Modal } from '@/components/ui';
import { useLanguage, useT } from '@/i18n/react';
import { SUPPORT_EMAIL } from './buildConfig';

export function SupportDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  const language = useLanguage();
  const [opening, setOpening] = useState(false);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    if (open) setFailed(false);
  }, [open]);

  const openPage = async () => {
    setOpening(true);
    try {
      await supportApi.openSupportPage({ locale: language || 'fr' });
    } catch {
      setFailed(true);
    } finally {
      setOpening(false);
    }
  };

  return (
    <Modal
      isOpen={open}
      onClose={onClose}
      size="sm"
      title={t('support.title')}
      description={t('support.description')}
      footer={
        <DialogActions
          actions={
            <>
              <Button variant="outline" onClick={onClose}>
                {t('support.close')}
              </Button>
              <Button onClick={openPage} disabled={opening}>
                {t('support.open_page')}
              </Button>
            </>
          }
        />
      }
    >
      <div className="stack-12">
        <p className="muted" style={{ fontSize: 'var(--text-sm)' }}>
          {t('support.reachable')}
        </p>
        <div className="framed">
          <a href={`mailto:${SUPPORT_EMAIL}`} className="row" style={{ gap: 8, fontWeight: 600 }}>
            <Mail width={16} height={16} aria-hidden="true" />
            {SUPPORT_EMAIL}
          </a>
        </div>
        <FormError>{failed ? t('support.open_error') : null}</FormError>
      </div>
    </Modal>
  );
}
