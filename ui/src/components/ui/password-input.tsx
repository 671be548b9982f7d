import { Eye, EyeOff } from 'lucide-react';
import { forwardRef, type InputHTMLAttributes } from 'react';
import { useT } from '@/i18n/react';
import { Input } from './input';

export interface PasswordInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'type'> {
  visible: boolean;
  onToggleVisible: () => void;
}

// A password field with its visibility toggle inside the right edge. The
// toggle shows an eye (or a crossed-out eye) drawn as an icon, since not
// every system has a colour-emoji font; its accessible name says in words
// what it does, in the interface's language. Browsers are asked not to fill
// it unless the caller says what it holds (an account's current password).
export const PasswordInput = forwardRef<HTMLInputElement, PasswordInputProps>(function PasswordInput(
  { visible, onToggleVisible, disabled, ...props },
  ref,
) {
  const t = useT();
  const label = visible ? t('db.unlock.toggle_visibility.hide_label') : t('db.unlock.toggle_visibility.show_label');
  return (
    <div className="password">
      <Input
        ref={ref}
        autoComplete="off"
        {...props}
        disabled={disabled}
        type={visible ? 'text' : 'password'}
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
        {visible ? <EyeOff width={16} height={16} aria-hidden="true" /> : <Eye width={16} height={16} aria-hidden="true" />}
      </button>
    </div>
  );
});
