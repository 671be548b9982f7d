import { forwardRef, type ReactNode } from 'react';
import { Field, PasswordInput, type PasswordInputProps } from '@/components/ui';
import { useT } from '@/i18n/react';
import { MIN_MASTER_PASSWORD_LENGTH, passwordLength } from './password';
import { PasswordStrengthMeter } from './PasswordStrengthMeter';

export interface NewPasswordFieldProps extends Omit<PasswordInputProps, 'id' | 'value'> {
  id: string;
  label: string;
  value: string;
  // False where the field takes an existing password (the unlock form).
  isNew?: boolean;
  // A refusal about this field, shown under it (above `after`) in place of
  // the length rule, and marking it invalid.
  error?: ReactNode;
  errorId?: string;
  after?: ReactNode;
}

// A master password field. For a new one: the rule on its length under it
// while something too short is typed (identifier `<id>-help`), then the
// strength meter.
export const NewPasswordField = forwardRef<HTMLInputElement, NewPasswordFieldProps>(function NewPasswordField(
  { id, label, value, isNew = true, error, errorId, after, ...props },
  ref,
) {
  const t = useT();
  const tooShort = isNew && passwordLength(value) > 0 && passwordLength(value) < MIN_MASTER_PASSWORD_LENGTH;
  const refused = error != null && error !== false && error !== '';
  return (
    <>
      <Field
        id={id}
        label={label}
        error={refused ? error : tooShort ? t('security.password.min_length', { count: MIN_MASTER_PASSWORD_LENGTH }) : null}
        errorId={refused ? errorId : `${id}-help`}
        errorKind={refused ? 'alert' : 'quiet'}
        after={after}
      >
        <PasswordInput ref={ref} value={value} {...props} />
      </Field>
      {isNew ? <PasswordStrengthMeter password={value} /> : null}
    </>
  );
});
