import { Info, RefreshCw } from 'lucide-react';
import { Button } from '@/components/ui';
import { useT } from '@/i18n/react';

// About and check-for-updates actions at the foot of the gate dialogs; each
// is shown when its action is available (the browser build has no
// application menu, so the gate is where About, and through it Support,
// can be reached).
export function AuthChrome({ onOpenAbout, onCheckUpdates }: { onOpenAbout?: () => void; onCheckUpdates?: () => void }) {
  const t = useT();
  if (!onOpenAbout && !onCheckUpdates) return null;
  return (
    <div className="auth-chrome">
      {onOpenAbout ? (
        <Button variant="ghost" size="sm" onClick={onOpenAbout}>
          <Info aria-hidden="true" />
          {t('auth.chrome.about')}
        </Button>
      ) : null}
      {onCheckUpdates ? (
        <Button variant="ghost" size="sm" onClick={onCheckUpdates}>
          <RefreshCw aria-hidden="true" />
          {t('auth.chrome.check_updates')}
        </Button>
      ) : null}
    </div>
  );
}
