import { useQuery } from '@tanstack/react-query';
import { ShieldAlert } from 'lucide-react';
import { useNavigate } from 'react-router';
import { queryKeys } from '@/api/queryClient';
import { securityApi } from '@/api/security';
import { Button } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { dispatchWindowEvent, GO_TO_SECURITY_EVENT } from './events';

// Shown while unlocked as long as no recovery code exists.
export function RecoveryBanner() {
  const t = useT();
  const navigate = useNavigate();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const status = useQuery({
    queryKey: queryKeys.security.recoveryStatus,
    queryFn: securityApi.getRecoveryStatus,
    enabled: unlocked,
  });
  if (!unlocked || status.data?.has_recovery_code !== false) return null;
  return (
    <div className="recovery-banner" role="alert">
      <span className="recovery-banner__text">
        <ShieldAlert width={18} height={18} aria-hidden="true" />
        {t('security.recovery.banner.warning')}
      </span>
      <Button
        size="sm"
        variant="outline"
        onClick={() => {
          navigate('/settings?tab=security');
          dispatchWindowEvent(GO_TO_SECURITY_EVENT);
        }}
      >
        {t('security.recovery.banner.cta')}
      </Button>
    </div>
  );
}
