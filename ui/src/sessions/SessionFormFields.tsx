import type { Dispatch, ReactNode, SetStateAction } from 'react';
import { DateField, Field, NumberField, Select } from '@/components/ui';
import { useT } from '@/i18n/react';
import { displayTariffLabel } from '@/tariffs/model';
import { cn } from '@/lib/cn';
import { formatMoney, normalizeCurrency, recordMoney } from '@/money/money';
import { useFormatters } from '@/money/react';
import { MAX_DURATION, MIN_DURATION, type SessionFormState } from './sessionForm';
import type { SessionTariff } from './types';

// A tariff as its options read: the label, " – " and the amount in its currency.
export function useTariffOptionLabel(): (tariff: SessionTariff) => string {
  const { locale } = useFormatters();
  const t = useT();
  return (tariff) =>
    `${displayTariffLabel(tariff, t)} – ${formatMoney(recordMoney(tariff.amount_minor, tariff.amount, tariff.currency), locale)}`;
}

export interface SessionFormFieldsProps {
  form: SessionFormState;
  setForm: Dispatch<SetStateAction<SessionFormState>>;
  filteredTariffs: readonly SessionTariff[];
  paymentMethods: readonly string[];
  hasCurrentSessionEnded: boolean;
  durationError?: string | null;
  handleSelectChange: (field: keyof SessionFormState, value: string) => void;
  disabled?: boolean;
  motiveEditable?: boolean;
  forceNewPatientMotive?: boolean;
  checkingPatientHistory?: boolean;
  selectedTariff?: SessionTariff | null;
  patientExpectedCurrency?: string | null;
  patientField?: ReactNode;
  trailingField?: ReactNode;
  idPrefix?: string;
  gridClassName?: string;
}

// The block of fields shared by the session dialog and the session profile.
export function SessionFormFields({
  form,
  setForm,
  filteredTariffs,
  paymentMethods,
  hasCurrentSessionEnded,
  durationError,
  handleSelectChange,
  disabled = false,
  motiveEditable = false,
  forceNewPatientMotive = false,
  checkingPatientHistory = false,
  selectedTariff,
  patientExpectedCurrency,
  patientField,
  trailingField,
  idPrefix = 'session',
  gridClassName,
}: SessionFormFieldsProps) {
  const t = useT();
  const tariffLabel = useTariffOptionLabel();
  const id = (suffix: string) => `${idPrefix}-${suffix}`;
  const motiveDisabled =
    disabled || !motiveEditable || forceNewPatientMotive || checkingPatientHistory || form.patientId === '';
  const statusOptions = hasCurrentSessionEnded
    ? [...(form.status === 'to_do' ? ['to_do'] : []), 'completed', 'cancelled', 'no_show']
    : ['to_do', 'cancelled'];
  const tariffCurrency = selectedTariff ? normalizeCurrency(selectedTariff.currency) : null;
  const currencyMismatch =
    patientExpectedCurrency != null && patientExpectedCurrency !== '' && tariffCurrency !== null && tariffCurrency !== patientExpectedCurrency;

  return (
    <div className={cn('session-form__grid', gridClassName)}>
      {patientField}
      <Field id={id('date')} label={t('sessions.form.date')}>
        <DateField withTime required disabled={disabled} value={form.dateStart} onValueChange={(dateStart) => setForm((f) => ({ ...f, dateStart }))} />
      </Field>
      <Field id={id('duration')} label={t('sessions.form.duration')} error={durationError ? t(durationError) : null}>
        <NumberField
          required
          disabled={disabled}
          min={MIN_DURATION}
          max={MAX_DURATION}
          step={15}
          value={Number.parseInt(form.durationMin, 10)}
          onValueChange={(value) => setForm((f) => ({ ...f, durationMin: String(value) }))}
        />
      </Field>
      <Field id={id('modality')} label={t('sessions.form.modality')}>
        <Select disabled={disabled} value={form.modality} onChange={(event) => handleSelectChange('modality', event.target.value)}>
          <option value="in_person">{t('sessions.modality.in_person')}</option>
          <option value="remote">{t('sessions.modality.remote')}</option>
        </Select>
      </Field>
      <Field
        id={id('motive')}
        label={t('sessions.form.motive')}
        hint={
          forceNewPatientMotive
            ? t(form.motive === 'new_patient' ? 'sessions.form.motive_forced_new' : 'sessions.form.motive_forced_follow_up')
            : null
        }
        hintId={id('motive-help')}
      >
        <Select disabled={motiveDisabled} value={form.motive} onChange={(event) => handleSelectChange('motive', event.target.value)}>
          <option value="new_patient">{t('sessions.motive.new_patient')}</option>
          <option value="follow_up">{t('sessions.motive.follow_up')}</option>
        </Select>
      </Field>
      <Field id={id('status')} label={t('sessions.form.status')}>
        <Select disabled={disabled} value={form.status} onChange={(event) => handleSelectChange('status', event.target.value)}>
          {statusOptions.map((status) => (
            <option key={status} value={status} disabled={hasCurrentSessionEnded && status === 'to_do'}>
              {t(`sessions.status.${status}`)}
            </option>
          ))}
        </Select>
      </Field>
      <Field id={id('payment')} label={t('sessions.form.payment')}>
        <Select disabled={disabled} value={form.paymentStatus} onChange={(event) => handleSelectChange('paymentStatus', event.target.value)}>
          <option value="paid">{t('sessions.payment.paid')}</option>
          <option value="unpaid">{t('sessions.payment.unpaid')}</option>
        </Select>
      </Field>
      <Field id={id('payment-method')} label={t('sessions.form.payment_method')}>
        <Select disabled={disabled} value={form.paymentMethod} onChange={(event) => handleSelectChange('paymentMethod', event.target.value)}>
          <option value="">{t('sessions.form.payment_method_none')}</option>
          {paymentMethods.map((method) => (
            <option key={method} value={method}>
              {method}
            </option>
          ))}
          {form.paymentMethod !== '' && !paymentMethods.includes(form.paymentMethod) ? (
            <option value={form.paymentMethod}>{form.paymentMethod}</option>
          ) : null}
        </Select>
      </Field>
      <Field
        id={id('tariff')}
        label={t('sessions.form.tariff')}
        error={
          currencyMismatch
            ? t('sessions.form.currency_mismatch_warning', { expected: patientExpectedCurrency, actual: tariffCurrency })
            : null
        }
        errorId={id('tariff-currency-warning')}
        errorKind="warning"
      >
        <Select disabled={disabled} value={form.tariffId} onChange={(event) => handleSelectChange('tariffId', event.target.value)}>
          <option value="">{t('sessions.form.select_tariff')}</option>
          {filteredTariffs.map((tariff) => (
            <option key={tariff.id} value={String(tariff.id)}>
              {tariffLabel(tariff)}
            </option>
          ))}
        </Select>
      </Field>
      {trailingField}
    </div>
  );
}
