import { Loader2 } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { securityApi } from '@/api/security';
import { Button, Field, FormError, Input, PasswordInput, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import {
  formatRecoveryCodeInput,
  MIN_MASTER_PASSWORD_LENGTH,
  newPasswordProblem,
  passwordLength,
  RECOVERY_CODE_LENGTH,
  recoveryCodeCharacters,
  type ErrorLine,
} from './password';
import { PasswordStrengthMeter } from './PasswordStrengthMeter';

export function RecoveryCodeUnlockForm({ onBack, onRecovered }: { onBack: () => void; onRecovered: () => void }) {
  const t = useT();
  const [code, setCode] = useState('');
  const [verifying, setVerifying] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (code.trim() === '' || verifying) return;
    setVerifying(true);
    try {
      await securityApi.unlockWithRecoveryCode(code);
      onRecovered();
    } catch {
      toast.error(t('security.recovery.login.invalid_code'));
    } finally {
      setVerifying(false);
    }
  };

  return (
    <form className="stack-16" onSubmit={submit} noValidate>
      <div className="stack-8">
        <h3 className="h4">{t('security.recovery.login.title')}</h3>
        <p className="muted gate__text">{t('security.recovery.login.instructions')}</p>
      </div>
      <Input
        id="recovery-code"
        aria-label={t('security.recovery.login.title')}
        className="recovery-code-input"
        placeholder="XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-X"
        autoComplete="off"
        spellCheck={false}
        autoCapitalize="characters"
        value={code}
        disabled={verifying}
        onChange={(event) => setCode(formatRecoveryCodeInput(event.target.value))}
        autoFocus
      />
      <div className="gate__row">
        <Button variant="ghost" onClick={onBack} disabled={verifying}>
          {t('security.recovery.login.back')}
        </Button>
        <Button type="submit" disabled={verifying || recoveryCodeCharacters(code) < RECOVERY_CODE_LENGTH}>
          {verifying ? <Loader2 className="spin" aria-hidden="true" /> : null}
          {verifying ? t('security.recovery.login.submitting') : t('security.recovery.login.submit')}
        </Button>
      </div>
    </form>
  );
}

// After a recovery-code unlock the only way on is a new master password.
export function RecoveryPasswordResetForm({ onDone }: { onDone: () => void }) {
  const t = useT();
  const [newPassword, setNewPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [visible, setVisible] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<ErrorLine | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    const problem = newPasswordProblem(newPassword, confirmation);
    setError(problem);
    if (problem) return;
    setSaving(true);
    try {
      await securityApi.resetPasswordAfterRecovery(newPassword);
      setNewPassword('');
      setConfirmation('');
      onDone();
    } catch {
      setError({ key: 'security.recovery.reset.error' });
    } finally {
      setSaving(false);
    }
  };

  return (
    <form className="stack-16" onSubmit={submit} noValidate>
      <div className="stack-8">
        <h3 className="h4">{t('security.recovery.reset.title')}</h3>
        <p className="muted gate__text">{t('security.recovery.reset.description')}</p>
      </div>
      <Field id="recovery-new-password" label={t('security.recovery.reset.new_label')}>
        <PasswordInput
          value={newPassword}
          onChange={(event) => setNewPassword(event.target.value)}
          visible={visible}
          onToggleVisible={() => setVisible((v) => !v)}
          disabled={saving}
          autoFocus
        />
      </Field>
      <PasswordStrengthMeter password={newPassword} />
      <Field id="recovery-confirm-password" label={t('security.recovery.reset.confirm_label')}>
        <Input
          type={visible ? 'text' : 'password'}
          value={confirmation}
          onChange={(event) => setConfirmation(event.target.value)}
          disabled={saving}
        />
      </Field>
      <FormError>{error && t(error.key, error.values)}</FormError>
      <Button type="submit" block disabled={saving || passwordLength(newPassword) < MIN_MASTER_PASSWORD_LENGTH}>
        {saving ? <Loader2 className="spin" aria-hidden="true" /> : null}
        {saving ? t('security.recovery.reset.submitting') : t('security.recovery.reset.submit')}
      </Button>
    </form>
  );
}
