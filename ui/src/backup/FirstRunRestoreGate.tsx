import { useCallback, useState, type ReactNode } from 'react';
import { backupApi, openNativeDialog } from '@/api/backup';
import { Modal, toast } from '@/components/ui';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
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
  authChrome: ReactNode;
  // Called when the restore flow is left, restored or not: the gate reads
  // the database state again.
  onRestored: () => void;
  // The create form, given the action that picks a backup file instead.
  renderCreateForm: (pickBackupFile: () => void) => ReactNode;
}

// On a computer without a practice: the create form, or the restore of a
// backup file chosen from it. (The look-up of the account's cloud backups
// and the choice between them join with the backup service.)
export function FirstRunRestoreGate({ open, authChrome, onRestored, renderCreateForm }: FirstRunRestoreGateProps) {
  const t = useT();
  const [file, setFile] = useState<string | null>(null);
  const [step, setStep] = useState<RestoreStep>('unlock');
  const onStepChange = useCallback((next: RestoreStep) => setStep(next), []);

  const pick = async () => {
    try {
      const chosen = await pickBackupFile();
      if (chosen) {
        setStep('unlock');
        setFile(chosen);
      }
    } catch (failure) {
      toast.error(translateNow(failure instanceof Error && failure.message !== '' ? failure.message : 'common.error'));
    }
  };

  if (!open) return null;
  if (file === null) return <>{renderCreateForm(() => void pick())}</>;

  const leave = () => {
    setFile(null);
    onRestored();
  };
  return (
    <Modal isOpen onClose={() => {}} dismissible={false} hideClose size="sm" className="gate" title={t(GATE_TITLES[step])}>
      <div className="stack-16">
        <RestoreFlow
          restore={(password) => backupApi.restoreLocalBackup(file, password)}
          onStepChange={onStepChange}
          onClose={leave}
          onRestored={() => {}}
        />
        {authChrome}
      </div>
    </Modal>
  );
}
