import { cn } from '@/lib/cn';

// An on/off control, announced as a switch.
export function Switch({
  id,
  checked,
  onChange,
  disabled,
  labelledBy,
}: {
  id: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  labelledBy: string;
}) {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-checked={checked}
      aria-labelledby={labelledBy}
      disabled={disabled}
      className={cn('backup-switch', checked && 'backup-switch--on')}
      onClick={() => onChange(!checked)}
    >
      <span className="backup-switch__thumb" aria-hidden="true" />
    </button>
  );
}
