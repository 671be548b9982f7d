import { useEffect, useRef, useState, type FormEvent } from 'react';
import { refusalKind } from '@/api/refusals';
import { securityApi } from '@/api/security';
import { DialogActions, Field, FormError, Modal, PasswordInput, toast } from '@/components/ui';
import { NewPasswordField } from '@/gate/NewPasswordField';
import { newPasswordProblem, type ErrorLine } from '@/gate/password';
import { useT } from '@/i18n/react';
import '@/gate/gate.css';

export function ChangeMasterPasswordDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useT();
  const [currentPassword, setCurrentPassword] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [error, setError] = useState<ErrorLine | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const currentField = useRef<HTMLInputElement>(null);

  // Typed master passwords never outlive the dialog: however it closes, its
  // fields, visibility toggles and error line are emptied.
  useEffect(() => {
    if (open) return;
    setCurrentPassword('');
    setNewPassword('');
    setConfirmation('');
    setError(null);
  }, [open]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting) return;
    const problem = newPasswordProblem(newPassword, confirmation, currentPassword);
    setError(problem);
    if (problem) return;
    setSubmitting(true);
    try {
      await securityApi.changeMasterPassword(currentPassword, newPassword);
      toast.success(t('db.password_change.success'));
      onOpenChange(false);
    } catch (failure) {
      const invalidCurrent = refusalKind(failure) === 'invalid_current_password';
      setError({ key: invalidCurrent ? 'db.password_change.invalid_current' : 'db.password_change.error' });
      // The disabled Save button dropped the focus: back to the field to fix.
      if (invalidCurrent) currentField.current?.focus();
    } finally {
      setSubmitting(false);
    }
  };


  return (
    <Modal
      isOpen={open}
      onClose={() => {
        if (!submitting) onOpenChange(false);
      }}
      // Opened from the account menu, whose item is gone once it closes: the
      // focus goes back to the menu's button.
      returnFocus={() => document.querySelector<HTMLElement>('.user-menu__trigger')}
      dismissible={!submitting}
      title={t('db.password_change.title')}
      description={t('db.password_change.description')}
      asForm
      onSubmit={submit}
      footer={
        <DialogActions
          cancelLabel={t('common.cancel')}
          confirmLabel={t('common.save')}
          confirmType="submit"
          isSubmitting={submitting}
          onCancel={() => onOpenChange(false)}
        />
      }
    >
      <div className="stack-16">
        <Field id="current-password" label={t('db.password_change.current_label')}>
          <PasswordInput
            ref={currentField}
            value={currentPassword}
            onChange={(e) => setCurrentPassword(e.target.value)}
            autoFocus
          />
        </Field>
        <NewPasswordField id="new-password" label={t('db.password_change.new_label')} value={newPassword} onChange={(e) => setNewPassword(e.target.value)} />
        <Field id="confirm-password" label={t('db.password_change.confirm_label')}>
          <PasswordInput value={confirmation} onChange={(e) => setConfirmation(e.target.value)} />
        </Field>
        <FormError>{error && t(error.key, error.values)}</FormError>
      </div>
    </Modal>
  );
}
