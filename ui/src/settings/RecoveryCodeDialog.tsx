import { Check, Copy } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Button, Checkbox, DialogActions, Modal } from '@/components/ui';
import { useT } from '@/i18n/react';

// Shows a new recovery code once. It cannot be closed before the
// practitioner confirms having stored it; closing forgets it.
export function RecoveryCodeDialog({ open, code, onClose }: { open: boolean; code: string; onClose: () => void }) {
  const t = useT();
  const [acknowledged, setAcknowledged] = useState(false);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), 2000);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code);
      setCopied(true);
    } catch {
      // No clipboard access: the code stays on screen to be written down.
    }
  };

  return (
    <Modal
      isOpen={open}
      onClose={() => {
        if (acknowledged) onClose();
      }}
      dismissible={acknowledged}
      title={t('security.recovery.dialog.title')}
      description={t('security.recovery.dialog.instructions')}
      footer={
        <DialogActions
          actions={
            <Button onClick={onClose} disabled={!acknowledged}>
              {t('security.recovery.dialog.close')}
            </Button>
          }
        />
      }
    >
      <div className="stack-12">
        <div className="recovery-code" data-testid="recovery-code">
          {code}
        </div>
        <Button variant="outline" size="sm" block onClick={copy}>
          {copied ? <Check aria-hidden="true" /> : <Copy aria-hidden="true" />}
          {copied ? t('common.copied') : t('common.copy')}
        </Button>
        <Checkbox label={t('security.recovery.dialog.confirm')} checked={acknowledged} onCheckedChange={setAcknowledged} />
      </div>
    </Modal>
  );
}
