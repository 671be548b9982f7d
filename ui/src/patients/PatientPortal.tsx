import { useMutation, useQuery } from '@tanstack/react-query';
import { Globe, Loader2 } from 'lucide-react';
import { isVariant } from '@/api/errors';
import { portalApi } from '@/api/portal';
import { queryKeys } from '@/api/queryClient';
import { Button, StatusPill, toast } from '@/components/ui';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { useDatabaseLockStore } from '@/stores/databaseLock';

// Whether the patient has a space on the portal; nothing until known.
export function PortalSpaceBadge({ patientId }: { patientId: number }) {
  const t = useT();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const space = useQuery({
    queryKey: queryKeys.patientPortal.space(patientId),
    queryFn: () => portalApi.hasPortalSpace(patientId),
    enabled: unlocked,
  });
  if (space.data === undefined) return null;
  return space.data ? (
    <StatusPill tone="success" dot data-testid="portal-space-badge">
      {t('patients.detail.portal.space_created')}
    </StatusPill>
  ) : (
    <StatusPill tone="neutral" data-testid="portal-space-badge">
      {t('patients.detail.portal.no_space')}
    </StatusPill>
  );
}

// Opens (or re-sends) the patient's space, then pushes every session of the
// patient as appointments. The same on every use.
export function PortalSyncButton({ patientId, hasEmail }: { patientId: number; hasEmail: boolean }) {
  const t = useT();
  const sync = useMutation({
    mutationFn: async () => {
      const activated = await portalApi.activatePatient(patientId);
      await portalApi.pushAppointments(activated.portal_patient_id, patientId);
    },
    onSuccess: () => {
      toast.success(translateNow('patients.detail.portal_sync_success'));
    },
    onError: (error) =>
      toast.error(translateNow(isVariant(error, 'Unauthorized') ? 'account.error.unauthorized' : 'patients.detail.portal_sync_error')),
  });
  const running = sync.isPending;
  return (
    <Button variant="outline" onClick={() => sync.mutate()} disabled={running || !hasEmail} aria-busy={running || undefined}>
      {running ? <Loader2 className="spin" aria-hidden="true" /> : <Globe aria-hidden="true" />}
      {running ? t('patients.detail.header.portal_syncing') : t('patients.detail.header.portal')}
    </Button>
  );
}
