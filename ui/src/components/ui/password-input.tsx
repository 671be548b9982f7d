import { forwardRef, type InputHTMLAttributes } from 'react';
import { useT } from '@/i18n/react';
import { Input } from './input';

export interface PasswordInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'type'> {
  visible: boolean;
  onToggleVisible: () => void;
}

// A password field with its visibility toggle inside the right edge; the
// toggle's accessible name is its text (an eye, or a face covering its eyes).
export const PasswordInput = forwardRef<HTMLInputElement, PasswordInputProps>(function PasswordInput(
  { visible, onToggleVisible, disabled, ...props },
  ref,
) {
  const t = useT();
  const label = visible ? t('db.unlock.toggle_visibility.hide') : t('db.unlock.toggle_visibility.show');
  return (
    <div className="password">
      <Input
        ref={ref}
        {...props}
        disabled={disabled}
        type={visible ? 'text' : 'password'}
        autoComplete="off"
        spellCheck={false}
      />
      <button
        type="button"
        className="password__toggle"
        aria-pressed={visible}
        aria-label={label}
        aria-controls={props.id}
        onClick={onToggleVisible}
        disabled={disabled}
      >
        <span aria-hidden="true">{label}</span>
      </button>
    </div>
  );
});
