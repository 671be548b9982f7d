import type { ReactNode } from 'react';
import { cn } from '@/lib/cn';

export interface CheckboxProps {
  label: ReactNode;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  id?: string;
  disabled?: boolean;
  className?: string;
  'aria-describedby'?: string;
}

// A box to tick with its text beside it; the whole line ticks it.
export function Checkbox({ label, checked, onCheckedChange, id, disabled, className, 'aria-describedby': describedBy }: CheckboxProps) {
  return (
    <label className={cn('checkbox', className)} htmlFor={id}>
      <input
        id={id}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        aria-describedby={describedBy}
        onChange={(event) => onCheckedChange(event.target.checked)}
      />
      <span>{label}</span>
    </label>
  );
}
