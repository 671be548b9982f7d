import { useEffect, useState } from 'react';
import { Checkbox, ConfirmDialog, DialogActions, Field, FormError, Input, Modal, TEXT_LIMITS } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useUnsavedChangesGuard } from '@/lib/useUnsavedChangesGuard';
import type { CurrencyCode } from '@/money';
import {
  checkTariffForm,
  convertAmountForCurrency,
  exceedsMaxAmount,
  isTariffFormDirty,
  maxAmountMessage,
  type FormMessage,
  type SubmittedTariff,
  type TariffFormValues,
  type TariffLocks,
} from './model';
import { TariffMoneyFields } from './TariffMoneyFields';

const MONEY_IDS = { currency: 'tariff-currency', amount: 'tariff-amount' } as const;

export interface TariffFormDialogProps {
  open: boolean;
  editing: boolean;
  initialValues: TariffFormValues;
  locks: TariffLocks;
  saving: boolean;
  serverError: string | null;
  onSubmit: (value: SubmittedTariff) => void;
  onClose: () => void;
}

export function TariffFormDialog({ open, editing, initialValues, locks, saving, serverError, onSubmit, onClose }: TariffFormDialogProps) {
  const t = useT();
  const [values, setValues] = useState<TariffFormValues>(initialValues);
  const [localError, setLocalError] = useState<FormMessage | null>(null);

  // Each opening (or new initial values while open) starts from the initial
  // values, with no local error.
  useEffect(() => {
    if (!open) return;
    setValues(initialValues);
    setLocalError(null);
  }, [open, initialValues]);

  const dirty = isTariffFormDirty(values, initialValues);
  const { guard, isConfirmOpen, confirmDiscard, cancelDiscard } = useUnsavedChangesGuard(dirty);
  const requestClose = () => {
    if (saving) return;
    guard(onClose);
  };

  const set = <K extends keyof TariffFormValues>(key: K, value: TariffFormValues[K]) =>
    setValues((current) => ({ ...current, [key]: value }));

  const changeCurrency = (next: CurrencyCode) => {
    const amountMinor = convertAmountForCurrency(values.amountMinor, values.currency, next);
    setValues((current) => ({ ...current, currency: next, amountMinor }));
    setLocalError(exceedsMaxAmount(amountMinor, next) ? maxAmountMessage(next) : null);
  };

  const changeAmount = (amountMinor: number) => {
    set('amountMinor', amountMinor);
    setLocalError(exceedsMaxAmount(amountMinor, values.currency) ? maxAmountMessage(values.currency) : null);
  };

  const submit = () => {
    if (saving) return;
    setLocalError(null);
    const checked = checkTariffForm(values, initialValues, locks);
    if (!checked.ok) {
      setLocalError(checked.message);
      return;
    }
    onSubmit(checked.value);
  };

  // The amount's own fault shows under the amount; the others under the form.
  const amountFault = localError?.key === 'tariffs.form.validation.max_amount';
  const errorText = localError ? t(localError.key, localError.values) : serverError;
  const lockedAmount = locks.isDefaultCancellation;

  return (
    <>
      <Modal
        isOpen={open}
        onClose={requestClose}
        dismissible={!saving}
        title={t(editing ? 'tariffs.form.edit_title' : 'tariffs.form.create_title')}
        size="md"
        asForm
        onSubmit={submit}
        footer={
          <DialogActions
            cancelLabel={t('common.cancel')}
            confirmLabel={t(saving ? 'tariffs.form.saving' : 'tariffs.form.submit')}
            onCancel={requestClose}
            confirmType="submit"
            isSubmitting={saving}
          />
        }
      >
        <div className="tariff-form">
          <Field id="tariff-label" label={t('tariffs.form.label')}>
            <Input
              value={values.label}
              maxLength={TEXT_LIMITS.tariffLabel}
              disabled={locks.isUsed}
              onChange={(event) => set('label', event.target.value)}
              autoFocus={!locks.isUsed}
            />
          </Field>
          <Field id="tariff-invoice-label" label={t('tariffs.form.invoice_label')} hint={t('tariffs.form.invoice_label_hint')}>
            <Input
              value={values.invoiceLabel}
              maxLength={TEXT_LIMITS.invoiceLabel}
              placeholder={t('tariffs.form.invoice_label_placeholder')}
              onChange={(event) => set('invoiceLabel', event.target.value)}
            />
          </Field>
          <TariffMoneyFields
            ids={MONEY_IDS}
            amountLabel={t('tariffs.form.amount')}
            currency={values.currency}
            amountMinor={values.amountMinor}
            onCurrencyChange={changeCurrency}
            onAmountChange={changeAmount}
            disabled={lockedAmount}
            amountError={amountFault ? errorText : null}
            className="tariff-form__money"
          />
          <div className="tariff-form__flags">
            <Checkbox label={t('tariffs.form.active')} checked={values.isActive} disabled={lockedAmount} onCheckedChange={(on) => set('isActive', on)} />
            <Checkbox
              label={t('tariffs.form.is_cancellation')}
              checked={values.isCancellation}
              disabled={lockedAmount || locks.isUsed}
              onCheckedChange={(on) => set('isCancellation', on)}
            />
            <Checkbox label={t('tariffs.form.is_default')} checked={values.isDefault} onCheckedChange={(on) => set('isDefault', on)} />
          </div>
          <FormError>{amountFault ? null : errorText}</FormError>
        </div>
      </Modal>
      <ConfirmDialog
        open={isConfirmOpen}
        variant="destructive"
        title={t('tariffs.form.discard.title')}
        description={t('tariffs.form.discard.description')}
        confirmLabel={t('tariffs.form.discard.confirm')}
        cancelLabel={t('common.cancel')}
        onConfirm={confirmDiscard}
        onCancel={cancelDiscard}
      />
    </>
  );
}
