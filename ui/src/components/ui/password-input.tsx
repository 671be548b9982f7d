import { Eye, EyeOff } from 'lucide-react';
import { forwardRef, useState, type InputHTMLAttributes } from 'react';
import { useT } from '@/i18n/react';
import { Input } from './input';

export interface PasswordInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'type'> {
  // Given together when the caller keeps the visibility (one toggle for two
  // fields); without them the field keeps its own, hidden at first.
  visible?: boolean;
  onToggleVisible?: () => void;
  // The keys naming the toggle, for a screen that has texts of its own (the
  // account sign-in); the master password's otherwise.
  toggleLabelKeys?: { show: string; hide: string };
}

const MASTER_PASSWORD_TOGGLE = { show: 'db.unlock.toggle_visibility.show_label', hide: 'db.unlock.toggle_visibility.hide_label' };

// A password field with its visibility toggle inside the right edge. The
// toggle shows an eye (or a crossed-out eye) drawn as an icon, since not
// every system has a colour-emoji font; its accessible name says in words
// what it does, in the interface's language. Browsers are asked not to fill
// it unless the caller says what it holds (an account's current password).
export const PasswordInput = forwardRef<HTMLInputElement, PasswordInputProps>(function PasswordInput(
  { visible, onToggleVisible, toggleLabelKeys = MASTER_PASSWORD_TOGGLE, disabled, ...props },
  ref,
) {
  const t = useT();
  const [ownVisible, setOwnVisible] = useState(false);
  const shown = visible ?? ownVisible;
  const toggle = onToggleVisible ?? (() => setOwnVisible((v) => !v));
  const label = t(shown ? toggleLabelKeys.hide : toggleLabelKeys.show);
  return (
    <div className="password">
      <Input
        ref={ref}
        autoComplete="off"
        {...props}
        disabled={disabled}
        type={shown ? 'text' : 'password'}
        spellCheck={false}
      />
      <button
        type="button"
        className="password__toggle"
        aria-pressed={shown}
        aria-label={label}
        aria-controls={props.id}
        onClick={toggle}
        disabled={disabled}
      >
        {shown ? <EyeOff width={16} height={16} aria-hidden="true" /> : <Eye width={16} height={16} aria-hidden="true" />}
      </button>
    </div>
  );
});
