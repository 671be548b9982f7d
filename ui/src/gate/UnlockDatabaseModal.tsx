import { useQuery } from '@tanstack/react-query';
import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { hasNativeDialogs } from '@/api/client';
import { errorText } from '@/api/errors';
import { queryKeys } from '@/api/queryClient';
import { refusalKind } from '@/api/refusals';
import { securityApi, type DatabaseState } from '@/api/security';
import { Logo } from '@/app/Logo';
import { FirstRunRestoreGate } from '@/backup/FirstRunRestoreGate';
import { Button, ConfirmDialog, Field, FormError, GateDialog, PasswordInput } from '@/components/ui';
import { useT } from '@/i18n/react';
import { captureException, captureMessage } from '@/telemetry';
import { AuthChrome } from './AuthChrome';
import { MigrationNotice } from './MigrationNotice';
import { NewPasswordField } from './NewPasswordField';
import { newPasswordProblem, type ErrorLine } from './password';
import { RecoveryCodeUnlockForm, RecoveryPasswordResetForm } from './RecoveryForms';
import './gate.css';

// How long an unlock may run before the long-unlock notice replaces the gate.
export const LONG_UNLOCK_DELAY_MS = 400;

export interface UnlockFailure {
  schemaTooNew: boolean;
  migrationError: boolean;
  invalidPassword: boolean;
}

// Sorts a refusal of the creation or the unlock by the core's own kinds.
export function classifyUnlockFailure(text: string): UnlockFailure {
  const kind = refusalKind(text);
  return {
    schemaTooNew: kind === 'schema_from_newer_version',
    migrationError: kind === 'migration_failed',
    invalidPassword: kind === 'invalid_master_password' || kind === 'invalid_password',
  };
}

export interface UnlockDatabaseModalProps {
  open: boolean;
  onUnlocked: () => void;
  onOpenAbout?: () => void;
  onCheckUpdates?: () => void;
}

type RecoveryStep = 'off' | 'code' | 'reset';

export function UnlockDatabaseModal({ open, onUnlocked, onOpenAbout, onCheckUpdates }: UnlockDatabaseModalProps) {
  const t = useT();
  const [databaseState, setDatabaseState] = useState<DatabaseState>('ready');
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [error, setError] = useState<ErrorLine | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const submittingRef = useRef(false);
  const passwordField = useRef<HTMLInputElement>(null);
  const [unlockRunning, setUnlockRunning] = useState(false);
  const [longUnlock, setLongUnlock] = useState(false);
  const [resetConfirmOpen, setResetConfirmOpen] = useState(false);
  const [triedUnlock, setTriedUnlock] = useState(false);
  const [recovery, setRecovery] = useState<RecoveryStep>('off');
  // Bumped to read the state of the files again (after a restore).
  const [stateCheck, setStateCheck] = useState(0);

  const recoveryStatus = useQuery({
    queryKey: queryKeys.security.recoveryStatus,
    queryFn: securityApi.getRecoveryStatus,
    enabled: open,
  });
  const hasRecoveryCode = recoveryStatus.data?.has_recovery_code ?? false;

  // Each opening starts afresh and asks the core for the state of the files.
  useEffect(() => {
    if (!open) return;
    setPassword('');
    setConfirmation('');
    setError(null);
    setRecovery('off');
    let alive = true;
    securityApi
      .checkDatabaseState()
      .then((state) => {
        if (!alive) return;
        setDatabaseState(state);
        setTriedUnlock(false);
      })
      .catch(() => {
        // After a restore the files are there: the unlock form is the way on.
        if (alive) setDatabaseState(stateCheck > 0 ? 'ready' : 'first_run');
      });
    return () => {
      alive = false;
    };
  }, [open, stateCheck]);

  useEffect(() => {
    if (!open || !unlockRunning) {
      setLongUnlock(false);
      return;
    }
    const timer = window.setTimeout(() => setLongUnlock(true), LONG_UNLOCK_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [open, unlockRunning]);

  const createMode = databaseState === 'first_run';

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submittingRef.current) return;
    setError(null);
    submittingRef.current = true;
    setSubmitting(true);
    const flow = createMode ? 'create' : 'unlock';
    try {
      if (createMode) {
        const problem = newPasswordProblem(password, confirmation);
        if (problem) {
          setError(problem);
          return;
        }
        await securityApi.saveMasterPassword(password);
      } else {
        setUnlockRunning(true);
      }
      await securityApi.unlockDatabase(password);
      console.info('[unlock] database unlocked');
      setPassword('');
      setConfirmation('');
      onUnlocked();
    } catch (failure) {
      const text = errorText(failure);
      const { schemaTooNew, migrationError, invalidPassword } = classifyUnlockFailure(text);
      console.warn('[unlock] unlock attempt failed', { flow, invalidPassword, schemaTooNew, migrationError });
      const expected = invalidPassword || schemaTooNew;
      captureMessage('db.unlock.failure', {
        level: expected ? 'warning' : 'error',
        extra: { flow, invalidPassword, schemaTooNew, migrationError, errorMessage: text },
      });
      if (!expected) captureException(failure, { extra: { flow } });
      let key = 'db.unlock.error';
      if (schemaTooNew) key = 'db.unlock.schema_too_new';
      else if (migrationError) key = 'db.unlock.migration_error';
      else if (flow === 'create') key = 'db.unlock.create_error';
      setError({ key });
      // After a migration failure the password was right: keep it for a retry.
      if (!migrationError) {
        setPassword('');
        setConfirmation('');
      }
      // The disabled submit button dropped the focus: it goes back to the
      // field to type the password again.
      passwordField.current?.focus();
    } finally {
      setUnlockRunning(false);
      submittingRef.current = false;
      setSubmitting(false);
    }
  };

  const reset = async () => {
    try {
      await securityApi.resetDatabase();
      setDatabaseState('first_run');
      setPassword('');
      setConfirmation('');
      setError(null);
      setTriedUnlock(false);
    } catch (failure) {
      console.error('[UnlockDatabaseModal] reset failed', failure);
      captureException(failure, { tags: { area: 'unlock' } });
      setError(failure instanceof Error ? { key: failure.message } : { key: 'common.error_unknown' });
    } finally {
      setResetConfirmOpen(false);
    }
  };

  const errorMessage = error ? t(error.key, error.values) : null;
  const errorLine = <FormError id="db-error">{errorMessage}</FormError>;
  // A refusal shows under the field it is about: a confirmation that differs
  // under the confirmation, anything else under the password.
  const confirmationRefused = error?.key === 'db.unlock.mismatch';

  const resetConfirm = (
    <ConfirmDialog
      open={resetConfirmOpen}
      title={t('db.state.reset_confirm_title')}
      description={t('db.state.reset_confirm_description')}
      confirmLabel={t('db.state.reset_button')}
      cancelLabel={t('db.state.reset_confirm_cancel')}
      variant="destructive"
      onConfirm={reset}
      onCancel={() => setResetConfirmOpen(false)}
    />
  );

  if (!open) return null;
  if (longUnlock) return <MigrationNotice />;

  if (databaseState === 'corrupted' || (databaseState === 'inconsistent' && !triedUnlock)) {
    const corrupted = databaseState === 'corrupted';
    return (
      <>
        <GateDialog
          size="sm"
          className="gate"
          title={t(corrupted ? 'db.state.corrupted_title' : 'db.state.inconsistent_title')}
          description={t(corrupted ? 'db.state.corrupted_description' : 'db.state.inconsistent_description')}
        >
          <div className="stack-12">
            {errorLine}
            {!corrupted ? (
              <Button block onClick={() => setTriedUnlock(true)}>
                {t('db.state.try_unlock_button')}
              </Button>
            ) : null}
            <Button block variant="destructive" onClick={() => setResetConfirmOpen(true)}>
              {t('db.state.reset_button')}
            </Button>
            <AuthChrome onOpenAbout={onOpenAbout} onCheckUpdates={onCheckUpdates} />
          </div>
        </GateDialog>
        {resetConfirm}
      </>
    );
  }


  // One element tree whatever the state read: the gate's dialog stays the
  // same dialog when the state arrives, so a dialog opened meanwhile (the
  // usage-statistics question) stays on top of it. A backup file can only
  // be picked on a computer without a practice.
  return (
    <FirstRunRestoreGate
      open
      firstRun={createMode}
      authChrome={<AuthChrome onOpenAbout={onOpenAbout} onCheckUpdates={onCheckUpdates} />}
      onRestored={() => setStateCheck((n) => n + 1)}
      renderCreateForm={(pickBackupFile) => gateForm(createMode ? pickBackupFile : undefined)}
    />
  );

  function gateForm(pickBackupFile?: () => void) {
    return (
      <GateDialog
        size="md"
        className="gate"
        title={t(createMode ? 'db.unlock.create_title' : 'db.unlock.title')}
        description={t(createMode ? 'db.unlock.create_description' : 'db.unlock.description')}
        headerExtra={
          <div className="gate__logo">
            <Logo height={32} alt="TolVarin" />
          </div>
        }
      >
        {recovery === 'code' ? (
          <div className="stack-16">
            <RecoveryCodeUnlockForm onBack={() => setRecovery('off')} onRecovered={() => setRecovery('reset')} />
            <AuthChrome onOpenAbout={onOpenAbout} onCheckUpdates={onCheckUpdates} />
          </div>
        ) : recovery === 'reset' ? (
          <RecoveryPasswordResetForm
            onDone={() => {
              setRecovery('off');
              onUnlocked();
            }}
          />
        ) : (
          <form className="stack-16" onSubmit={submit} noValidate>
            <NewPasswordField
              ref={passwordField}
              id="db-password"
              label={t('db.unlock.password_label')}
              isNew={createMode}
              value={password}
              onChange={(event) => setPassword(event.target.value)}
              error={confirmationRefused ? null : errorMessage}
              errorId="db-error"
              autoFocus
              after={
                !createMode && hasRecoveryCode ? (
                  <button type="button" className="gate__link" onClick={() => setRecovery('code')}>
                    {t('unlock.forgot_password')}
                  </button>
                ) : null
              }
            />
            {createMode ? (
              <Field
                id="db-password-confirm"
                label={t('db.unlock.confirm_label')}
                error={confirmationRefused ? errorMessage : null}
                errorId="db-error"
              >
                <PasswordInput value={confirmation} onChange={(event) => setConfirmation(event.target.value)} />
              </Field>
            ) : null}
            {createMode && pickBackupFile ? (
              // A backup file is chosen in the host's own picker, which a
              // browser tab lacks.
              hasNativeDialogs() ? (
                <button type="button" className="gate__link gate__link--centred" onClick={pickBackupFile}>
                  {t('onboarding.restore.have_file_link')}
                </button>
              ) : (
                <p className="muted caption gate__note--centred">{t('onboarding.restore.file_desktop_only')}</p>
              )
            ) : null}
            <AuthChrome onOpenAbout={onOpenAbout} onCheckUpdates={onCheckUpdates} />
            <Button type="submit" block size="lg" disabled={submitting}>
              {submitting ? <Loader2 className="spin" aria-hidden="true" /> : null}
              {submitting ? t('db.unlock.loading') : t(createMode ? 'db.unlock.create_submit' : 'db.unlock.submit')}
            </Button>
          </form>
        )}
      </GateDialog>
    );
  }
}
