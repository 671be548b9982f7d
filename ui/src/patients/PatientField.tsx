import { DateField, Field, Input, NumberField, PhoneInput, PostalCodeInput, Select, Textarea } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { MUTUELLE_MAX, type FieldError, type PatientFieldDefinition } from './form';
import type { TariffOption } from './types';

export interface PatientFieldProps {
  definition: PatientFieldDefinition;
  value: string;
  onChange: (value: string) => void;
  error?: FieldError;
  tariffs?: readonly TariffOption[];
  disabled?: boolean;
  // A date field: whether its text can be read as a date.
  onReadableChange?: (readable: boolean) => void;
}

// One field of the patient form: its label, its control, then either its
// error (announced) or its help text, both tied to the control.
export function PatientField({ definition: def, value, onChange, error, tariffs = [], disabled, onReadableChange }: PatientFieldProps) {
  const t = useT();
  const common = { id: def.id, disabled, 'aria-required': def.required || undefined } as const;

  let control;
  switch (def.kind) {
    case 'select': {
      const options =
        def.name === 'defaultTariffId'
          ? tariffs.map((tariff) => ({ value: String(tariff.id), label: tariff.label, literal: true }))
          : (def.options ?? []);
      control = (
        <Select {...common} value={value} onChange={(event) => onChange(event.target.value)}>
          {def.placeholderKey ? <option value="">{t(def.placeholderKey)}</option> : null}
          {options.map((option) => (
            <option key={option.value} value={option.value}>
              {option.literal ? option.label : t(option.label)}
            </option>
          ))}
        </Select>
      );
      break;
    }
    case 'date':
      control = <DateField {...common} value={value} onValueChange={onChange} onReadableChange={onReadableChange} />;
      break;
    case 'email':
      control = <Input {...common} type="email" inputMode="email" value={value} onChange={(event) => onChange(event.target.value)} />;
      break;
    case 'phone':
      control = <PhoneInput {...common} maxLength={def.maxLength} value={value} onValueChange={onChange} />;
      break;
    case 'postal':
      control = <PostalCodeInput {...common} value={value} onValueChange={onChange} />;
      break;
    case 'number':
      control = (
        <NumberField
          {...common}
          min={0}
          max={MUTUELLE_MAX}
          value={value === '' ? 0 : Number(value)}
          onValueChange={(n) => onChange(String(n))}
        />
      );
      break;
    case 'textarea':
      control = <Textarea {...common} rows={8} maxLength={def.maxLength} value={value} onChange={(event) => onChange(event.target.value)} />;
      break;
    default:
      control = <Input {...common} maxLength={def.maxLength} value={value} onChange={(event) => onChange(event.target.value)} />;
  }

  return (
    <Field
      id={def.id}
      label={
        <>
          {t(def.labelKey)}
          {def.required ? ' *' : null}
        </>
      }
      hint={def.helpKey ? t(def.helpKey) : null}
      hintId={def.helpId ?? `${def.id}-help`}
      error={error ? t(error.key, error.values) : null}
      className={cn('patient-field', def.full && 'patient-field--full')}
    >
      {control}
    </Field>
  );
}
