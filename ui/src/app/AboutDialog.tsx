import { ExternalLink, LifeBuoy } from 'lucide-react';
import { appApi } from '@/api/app';
import { isInShell } from '@/api/client';
import { Button, DialogActions, Modal } from '@/components/ui';
import { useT } from '@/i18n/react';
import { BUILD_ID, WEBSITE_URL } from './buildConfig';
import { Logo } from './Logo';

export interface AboutDialogProps {
  open: boolean;
  onClose: () => void;
  onContactSupport: () => void;
  version: string;
}

export function AboutDialog({ open, onClose, onContactSupport, version }: AboutDialogProps) {
  const t = useT();
  const openWebsite = () => {
    if (isInShell()) appApi.openUrl(WEBSITE_URL).catch(() => {});
  };
  return (
    <Modal
      isOpen={open}
      onClose={onClose}
      size="sm"
      title={t('about.title')}
      description={t('about.description')}
      footer={<DialogActions actions={<Button onClick={onClose}>{t('about.close')}</Button>} />}
    >
      <div className="about__logo">
        <Logo height={40} alt={t('about.logo_alt')} />
        <p className="muted">{t('about.tagline')}</p>
      </div>
      <dl className="framed" style={{ margin: 0 }}>
        <div className="framed__row">
          <dt>{t('about.version')}</dt>
          <dd>{version}</dd>
        </div>
        <div className="framed__row">
          <dt>{t('about.build')}</dt>
          <dd>{BUILD_ID}</dd>
        </div>
      </dl>
      {/* The two further actions sit under the version block, so that the
          small dialog's footer never wraps its buttons onto two rows. */}
      <div className="about__actions">
        <Button variant="ghost" size="sm" onClick={openWebsite}>
          <ExternalLink aria-hidden="true" />
          {t('about.website')}
        </Button>
        <Button
          variant="outline"
          size="sm"
          onClick={() => {
            onClose();
            onContactSupport();
          }}
        >
          <LifeBuoy aria-hidden="true" />
          {t('support.contact')}
        </Button>
      </div>
    </Modal>
  );
}
