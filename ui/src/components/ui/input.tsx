import {
  forwardRef,
  useState,
  type ChangeEvent,
  type InputHTMLAttributes,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';
import { flushSync } from 'react-dom';
import { cn } from '@/lib/cn';
import { TEXT_LIMITS } from './limits';

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(
  { className, type, autoComplete, ...props },
  ref,
) {
  return <input ref={ref} type={type ?? 'text'} autoComplete={autoComplete ?? 'off'} className={cn('input', className)} {...props} />;
});

export const Select = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function Select(
  { className, ...props },
  ref,
) {
  return <select ref={ref} className={cn('select', className)} {...props} />;
});

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function Textarea(
  { className, ...props },
  ref,
) {
  return <textarea ref={ref} className={cn('textarea', className)} {...props} />;
});

type BaseInputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'type' | 'min' | 'max' | 'step'>;

export interface NumberFieldProps extends BaseInputProps {
  value: number | null | undefined;
  onValueChange: (value: number) => void;
  min?: number;
  max?: number;
  step?: number;
}

// A numeric field that reports clamped numbers only. The text stays as typed
// while the practitioner types (so "60" can be typed through its "6"): a
// number already inside [min, max] is reported at once, and the finished
// text is clamped, shown and reported when the field is left or Enter is
// pressed. An emptied field or a text that is not a number reports nothing.
export function NumberField({ value, onValueChange, min, max, step = 1, onKeyDown, onBlur, ...props }: NumberFieldProps) {
  const [text, setText] = useState<string | null>(null);
  const shown = text ?? (value == null ? '' : String(value));
  const read = (raw: string): number | null => {
    if (raw.trim() === '') return null;
    const parsed = Number(raw);
    return Number.isFinite(parsed) ? parsed : null;
  };
  const clamp = (n: number) => Math.min(max ?? n, Math.max(min ?? n, n));
  const commit = () => {
    if (text === null) return;
    setText(null);
    const parsed = read(text);
    if (parsed !== null && (clamp(parsed) !== parsed || parsed !== value)) onValueChange(clamp(parsed));
  };
  const onChange = (event: ChangeEvent<HTMLInputElement>) => {
    const next = event.target.value;
    setText(next);
    const parsed = read(next);
    if (parsed !== null && clamp(parsed) === parsed) onValueChange(parsed);
  };
  return (
    <Input
      {...props}
      type="number"
      inputMode="numeric"
      min={min}
      max={max}
      step={step}
      value={shown}
      onChange={onChange}
      onKeyDown={(event) => {
        // Enter submits the form: the finished value goes in first.
        if (event.key === 'Enter') flushSync(commit);
        onKeyDown?.(event);
      }}
      onBlur={(event) => {
        commit();
        onBlur?.(event);
      }}
    />
  );
}

interface FilteredInputProps extends BaseInputProps {
  id: string;
  value: string;
  onValueChange: (value: string) => void;
}

// Digits, "+", blanks, parentheses, dots and hyphens only.
export function PhoneInput({ id, value, onValueChange, maxLength = 30, ...props }: FilteredInputProps) {
  return (
    <Input
      {...props}
      id={id}
      type="tel"
      data-testid={`${id}-input`}
      maxLength={maxLength}
      value={value}
      onChange={(event) => onValueChange(event.target.value.replace(/[^0-9+\s().-]/g, ''))}
    />
  );
}

export function PostalCodeInput({ id, value, onValueChange, ...props }: FilteredInputProps) {
  return (
    <Input
      {...props}
      id={id}
      inputMode="numeric"
      data-testid={`${id}-input`}
      maxLength={TEXT_LIMITS.postalCode}
      value={value}
      onChange={(event) => onValueChange(event.target.value.replace(/\D/g, '').slice(0, TEXT_LIMITS.postalCode))}
    />
  );
}
