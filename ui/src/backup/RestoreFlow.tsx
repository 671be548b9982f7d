import { Loader2 } from 'lucide-react';
import { useEffect, useState, type FormEvent } from 'react';
import { errorMessageOf } from '@/api/errors';
import { Button, ConfirmDialog, Field, PasswordInput } from '@/components/ui';
import { BACKUP_TEXTS, coreText } from '@/i18n/coreTexts';
import { useT } from '@/i18n/react';

export type RestoreStep = 'unlock' | 'progress' | 'success';

export interface RestoreFlowProps {
  restore: (password: string) => Promise<unknown>;
  onClose: () => void;
  onRestored: () => void;
  onStepChange?: (step: RestoreStep) => void;
  // Over an open practice: whether a failed restore left it locked (the core
  // closes the practice before it checks the password), and the way to its
  // unlock screen.
  isLockedAfterFailure?: () => Promise<boolean>;
  onUnlock?: () => void;
}

// Asks for the backup's master password, confirms the replacement, runs the
// restore and tells how it ended. A failure comes back to the password with
// the core's text and the password kept.
export function RestoreFlow({ restore, onClose, onRestored, onStepChange, isLockedAfterFailure, onUnlock }: RestoreFlowProps) {
  const t = useT();
  const [step, setStep] = useState<RestoreStep>('unlock');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [locked, setLocked] = useState(false);
  // What the core could not remove of the replaced practice, where it lies.
  const [leftovers, setLeftovers] = useState<string[]>([]);

  useEffect(() => {
    onStepChange?.(step);
  }, [step, onStepChange]);

  const ask = (event: FormEvent) => {
    event.preventDefault();
    if (password !== '') setConfirming(true);
  };

  const run = async () => {
    setConfirming(false);
    if (password === '') return;
    setError(null);
    setStep('progress');
    try {
      const outcome = await restore(password);
      setLeftovers(leftoversOf(outcome));
      setStep('success');
    } catch (failure) {
      const message = failure instanceof Error ? failure.message : errorMessageOf(failure);
      setError(message ? coreText(message, BACKUP_TEXTS) : t('common.error'));
      if (isLockedAfterFailure) setLocked(await isLockedAfterFailure().catch(() => false));
      setStep('unlock');
    }
  };

  if (step === 'progress') {
    return (
      <p className="restore-flow__progress" role="status" aria-live="polite">
        <Loader2 className="spin" aria-hidden="true" />
        {t('backup.restore.progress')}
      </p>
    );
  }

  if (step === 'success') {
    return (
      <div className="stack-16">
        <p className="muted">{t('backup.restore.success_relock')}</p>
        {leftovers.length > 0 ? (
          <div className="restore-flow__leftovers stack-8" role="alert">
            <p>{t('backup.restore.leftovers')}</p>
            <ul>
              {leftovers.map((path) => (
                <li key={path}>
                  <code>{path}</code>
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        <div className="row restore-flow__actions">
          <Button
            onClick={() => {
              onRestored();
              onClose();
            }}
          >
            {t('common.close')}
          </Button>
        </div>
      </div>
    );
  }

  return (
    <>
    <form className="stack-16" onSubmit={ask} noValidate>
      <p className="restore-flow__warning">{t('backup.restore.warning')}</p>
      <Field id="restore-password" label={t('backup.restore.password_label')}>
        <PasswordInput
          value={password}
          onChange={(event) => setPassword(event.target.value)}
          aria-invalid={error ? true : undefined}
          autoFocus
        />
      </Field>
      {error ? (
        <div className="field-error stack-8" role="alert">
          <p>{error}</p>
          {locked ? <p>{t('backup.restore.locked_notice')}</p> : null}
        </div>
      ) : null}
      <div className="row restore-flow__actions">
        {locked && onUnlock ? (
          <Button variant="outline" onClick={onUnlock}>
            {t('backup.restore.unlock_practice')}
          </Button>
        ) : (
          <Button variant="outline" onClick={onClose}>
            {t('common.cancel')}
          </Button>
        )}
        <Button type="submit" disabled={password === ''}>
          {t('backup.restore.button')}
        </Button>
      </div>
    </form>
      <ConfirmDialog
        open={confirming}
        title={t('backup.restore.confirm.title')}
        description={t('backup.restore.confirm.description')}
        confirmLabel={t('backup.restore.confirm.button')}
        cancelLabel={t('common.cancel')}
        variant="destructive"
        onConfirm={() => void run()}
        onCancel={() => setConfirming(false)}
      />
    </>
  );
}

// The `leftovers` of a restore's answer (absent when everything was removed).
function leftoversOf(outcome: unknown): string[] {
  if (typeof outcome !== 'object' || outcome === null) return [];
  const listed = (outcome as { leftovers?: unknown }).leftovers;
  return Array.isArray(listed) ? listed.filter((item): item is string => typeof item === 'string') : [];
}

export const RESTORE_TITLES: Record<RestoreStep, string> = {
  unlock: 'backup.restore.unlock_title',
  progress: 'backup.restore.progress',
  success: 'backup.restore.success_title',
};
