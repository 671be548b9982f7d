import { useEffect, useRef, useState, type InputHTMLAttributes } from 'react';
import { flushSync } from 'react-dom';
import { formatDateFieldText, parseDateFieldText } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { Input } from './input';

type BaseProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'type' | 'min' | 'max' | 'step'>;

export interface DateFieldProps extends BaseProps {
  // "2026-03-01", or "2026-03-01T14:30" with `withTime`; empty when unset.
  value: string;
  onValueChange: (value: string) => void;
  withTime?: boolean;
  // Hears whether the text left in the field can be read as a date.
  onReadableChange?: (readable: boolean) => void;
}

// A date (and time) field that shows and reads the date in the interface's
// language, whatever the language of the browser or of the system. The text
// stays as typed while the practitioner types: a whole date is reported at
// once, and when the field is left (or Enter is pressed) an emptied or
// unreadable text reports an empty value and is marked invalid. A labelled
// field (one with an id) then says so under itself, unless its field already
// shows an error of its own.
export function DateField({ value, onValueChange, withTime = false, onReadableChange, onBlur, onKeyDown, ...props }: DateFieldProps) {
  const t = useT();
  const language = useLanguage();
  const [text, setText] = useState<string | null>(null);
  const [unreadable, setUnreadable] = useState(false);
  const shown = text ?? formatDateFieldText(value, withTime, language);
  // The last value this field reported: any other value comes from outside
  // (a reset, another record) and replaces what was typed.
  const reported = useRef(value);
  useEffect(() => {
    if (value === reported.current) return;
    reported.current = value;
    setText(null);
    setUnreadable(false);
  }, [value]);
  const report = (next: string) => {
    reported.current = next;
    onValueChange(next);
  };

  useEffect(() => onReadableChange?.(!unreadable), [unreadable, onReadableChange]);

  const commit = () => {
    if (text === null) return;
    const parsed = text.trim() === '' ? '' : parseDateFieldText(text, withTime, language);
    setUnreadable(parsed === null);
    if (parsed !== null) setText(null);
    const next = parsed ?? '';
    if (next !== value) report(next);
  };

  const placeholder = props.placeholder ?? t(withTime ? 'common.date_time_field.placeholder' : 'common.date_field.placeholder');
  const explained = unreadable && props.id !== undefined && props.id !== '' && !props['aria-invalid'];
  const messageId = `${props.id}-unreadable`;
  const input = (
    <Input
      {...props}
      type="text"
      inputMode="numeric"
      placeholder={placeholder}
      aria-invalid={unreadable || props['aria-invalid'] ? true : undefined}
      aria-describedby={[explained ? messageId : null, props['aria-describedby']].filter(Boolean).join(' ') || undefined}
      value={shown}
      onChange={(event) => {
        const next = event.target.value;
        setText(next);
        setUnreadable(false);
        const parsed = parseDateFieldText(next, withTime, language);
        if (parsed !== null && parsed !== value) report(parsed);
      }}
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
  if (!explained) return input;
  return (
    <>
      {input}
      <p id={messageId} className="field-error" role="alert">
        {t(withTime ? 'common.date_time_field.unreadable' : 'common.date_field.unreadable', { format: placeholder })}
      </p>
    </>
  );
}
