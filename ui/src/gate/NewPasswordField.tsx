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
  after?: ReactNode;
}

// A master password field. For a new one: the rule on its length under it
// while something too short is typed (identifier `<id>-help`), then the
// strength meter.
export const NewPasswordField = forwardRef<HTMLInputElement, NewPasswordFieldProps>(function NewPasswordField(
  { id, label, value, isNew = true, after, ...props },
  ref,
) {
  const t = useT();
  const tooShort = isNew && passwordLength(value) > 0 && passwordLength(value) < MIN_MASTER_PASSWORD_LENGTH;
  return (
    <>
      <Field
        id={id}
        label={label}
        error={tooShort ? t('security.password.min_length', { count: MIN_MASTER_PASSWORD_LENGTH }) : null}
        errorId={`${id}-help`}
        errorKind="quiet"
        after={after}
      >
        <PasswordInput ref={ref} value={value} {...props} />
      </Field>
      {isNew ? <PasswordStrengthMeter password={value} /> : null}
    </>
  );
});
