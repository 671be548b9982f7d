import { useQuery } from '@tanstack/react-query';
import { Cloud, Loader2 } from 'lucide-react';
import { useCallback, useState, type ReactNode } from 'react';
import { backupApi, onboardingRestoreApi, openNativeDialog } from '@/api/backup';
import { hasNativeDialogs } from '@/api/client';
import { queryKeys } from '@/api/queryClient';
import { Button, GateDialog, toast } from '@/components/ui';
import { formatDateTime } from '@/i18n/dates';
import { t as translateNow } from '@/i18n/i18n';
import { useLanguage, useT } from '@/i18n/react';
import { formatSnapshotSize, latestSnapshot } from './model';
import { RestoreFlow, type RestoreStep } from './RestoreFlow';

// The file picker of a restore: one backup container.
export function pickBackupFile(): Promise<string | null> {
  return openNativeDialog({ multiple: false, filters: [{ name: 'TolVarin Backup', extensions: ['tlbackup'] }] });
}

const GATE_TITLES: Record<RestoreStep, string> = {
  unlock: 'onboarding.restore.title',
  progress: 'backup.restore.progress',
  success: 'backup.restore.success_title',
};

export interface FirstRunRestoreGateProps {
  open: boolean;
  // A computer without a practice: the account's cloud backups are looked
  // for and offered before the create form.
  firstRun?: boolean;
  authChrome: ReactNode;
  // Called when the restore flow is left, restored or not: the gate reads
  // the database state again.
  onRestored: () => void;
  // The create form, given the action that picks a backup file instead.
  renderCreateForm: (pickBackupFile: () => void) => ReactNode;
}

type Source = { kind: 'file'; path: string } | { kind: 'cloud'; snapshotId: string };

// On a computer without a practice: the latest cloud backup of the account
// (when there is one), a backup file, or the create form.
export function FirstRunRestoreGate({ open, firstRun = false, authChrome, onRestored, renderCreateForm }: FirstRunRestoreGateProps) {
  const t = useT();
  const language = useLanguage();
  const [source, setSource] = useState<Source | null>(null);
  const [fresh, setFresh] = useState(false);
  const [step, setStep] = useState<RestoreStep>('unlock');
  const onStepChange = useCallback((next: RestoreStep) => setStep(next), []);
  // Asked again at every opening, never retried or kept.
  const recoverable = useQuery({
    queryKey: queryKeys.backup.recoverable,
    queryFn: onboardingRestoreApi.listRecoverableBackups,
    enabled: open && firstRun,
    retry: false,
    gcTime: 0,
    staleTime: 0,
  });

  const pick = async () => {
    try {
      const chosen = await pickBackupFile();
      if (chosen) {
        setStep('unlock');
        setSource({ kind: 'file', path: chosen });
      }
    } catch (failure) {
      toast.error(translateNow(failure instanceof Error && failure.message !== '' ? failure.message : 'common.error'));
    }
  };

  if (!open) return null;

  if (source !== null) {
    const leave = () => {
      setSource(null);
      onRestored();
    };
    return (
      <GateDialog size="sm" className="gate" title={t(GATE_TITLES[step])}>
        <div className="stack-16">
          <RestoreFlow
            restore={(password) =>
              source.kind === 'cloud'
                ? onboardingRestoreApi.restoreFromCloud(source.snapshotId, password)
                : backupApi.restoreLocalBackup(source.path, password)
            }
            onStepChange={onStepChange}
            onClose={leave}
            onRestored={() => {}}
          />
          {authChrome}
        </div>
      </GateDialog>
    );
  }

  if (firstRun && !fresh && recoverable.isLoading) {
    return (
      <GateDialog size="sm" className="gate" title={t('onboarding.restore.detecting_title')}>
        <div className="gate__detecting" role="status" aria-busy="true">
          <Loader2 className="spin" aria-hidden="true" />
        </div>
      </GateDialog>
    );
  }

  // The most recent by its creation time, whatever the service's order.
  const latest = firstRun && !fresh ? latestSnapshot(recoverable.data ?? []) : null;
  if (latest) {
    const when = Date.parse(latest.created_at);
    return (
      <GateDialog size="sm" className="gate" title={t('onboarding.restore.choice_title')}>
        <div className="stack-12">
          <section className="gate__cloud stack-8" aria-labelledby="gate-cloud-title">
            <h3 className="h4 gate__cloud-title" id="gate-cloud-title">
              <Cloud aria-hidden="true" />
              {t('onboarding.restore.cloud_detected_title')}
            </h3>
            <p className="muted">
              {t('onboarding.restore.cloud_detected_meta', {
                date: Number.isFinite(when) ? formatDateTime(new Date(when), language) : latest.created_at,
                size: formatSnapshotSize(latest.size_bytes),
              })}
            </p>
            <Button
              block
              onClick={() => {
                setStep('unlock');
                setSource({ kind: 'cloud', snapshotId: latest.snapshot_id });
              }}
            >
              {t('onboarding.restore.restore_cloud_button')}
            </Button>
          </section>
          <Button
            block
            variant="outline"
            disabled={!hasNativeDialogs()}
            aria-describedby={hasNativeDialogs() ? undefined : 'restore-file-desktop-only'}
            onClick={() => void pick()}
          >
            {t('onboarding.restore.restore_file_button')}
          </Button>
          {hasNativeDialogs() ? null : (
            <p className="muted caption" id="restore-file-desktop-only">
              {t('onboarding.restore.file_desktop_only')}
            </p>
          )}
          <Button block variant="ghost" onClick={() => setFresh(true)}>
            {t('onboarding.restore.start_fresh_button')}
          </Button>
          {authChrome}
        </div>
      </GateDialog>
    );
  }

  return <>{renderCreateForm(() => void pick())}</>;
}
