import { useEffect, useRef, useState } from 'react';
import type { InvoiceNumberDuplicate, InvoiceNumberingSettings } from '@/api/contract.gen';
import { settingsApi } from '@/api/settings';
import { Button, ConfirmDialog, Field, FormError, Input, NumberField, Select, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useDatabaseOpenedOnce } from '@/stores/databaseLock';
import { numberingRefusalOf, type NumberingField, type SettingsRefusal } from '../settingsRefusals';
import { useFieldRefusal } from '../useFieldRefusal';
import {
  keepTemplateCharacters,
  NEXT_NUMBER_MAX,
  NUMBER_FORMATS,
  numberingPreview,
  numberingProblem,
  PADDING_MAX,
  PADDING_MIN,
  TEMPLATE_MAX,
} from './billingForm';

function saveFailureText(t: ReturnType<typeof useT>, error: unknown, refusal: SettingsRefusal | null): string {
  if (refusal) return t(refusal.message.key, refusal.message.values);
  const message = error instanceof Error ? error.message : '';
  return message === '' ? t('common.error') : t(message);
}

// The numbering series inside the billing tab: format, custom template,
// padding and next number, with the number the next invoice would carry.
// Its save also stores the prefix its example shows (`savePrefix`, false
// when that was refused), so that what it says is saved is what invoices get.
// `onUnsavedChange` hears whether the fields differ from the stored series.
export function InvoiceNumberingBlock({
  prefix,
  savePrefix,
  onUnsavedChange,
}: {
  prefix: string;
  savePrefix?: () => Promise<boolean>;
  onUnsavedChange?: (unsaved: boolean) => void;
}) {
  const t = useT();
  const [numbering, setNumbering] = useState<InvoiceNumberingSettings | null>(null);
  // The series as the core last gave it: what "unsaved" is measured against.
  const [stored, setStored] = useState<InvoiceNumberingSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [loadedNext, setLoadedNext] = useState(1);
  const [duplicates, setDuplicates] = useState<InvoiceNumberDuplicate[]>([]);
  const [saving, setSaving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const mounted = useRef(true);
  const opened = useDatabaseOpenedOnce();

  useEffect(() => {
    mounted.current = true;
    if (!opened) return;
    settingsApi
      .getInvoiceNumbering()
      .then((loaded) => {
        if (!mounted.current) return;
        setNumbering(loaded);
        setStored(loaded);
        setLoadedNext(loaded.current_next_number);
      })
      .catch(() => {
        if (mounted.current) setLoadFailed(true);
      });
    settingsApi
      .detectInvoiceNumberDuplicates()
      .then((found) => {
        if (mounted.current) setDuplicates(found);
      })
      .catch(() => {
        if (mounted.current) setDuplicates([]);
      });
    return () => {
      mounted.current = false;
    };
  }, [opened]);

  const { refusal, setRefusal, forgetChanged, text: refusalText, atField: refusedAt } = useFieldRefusal<NumberingField>();
  const change = (patch: Partial<InvoiceNumberingSettings>) => {
    setNumbering((n) => (n ? { ...n, ...patch } : n));
    forgetChanged(patch);
  };

  const unsaved = numbering !== null && stored !== null && JSON.stringify(numbering) !== JSON.stringify(stored);
  useEffect(() => onUnsavedChange?.(unsaved), [unsaved, onUnsavedChange]);
  // Gone, it holds nothing unsaved any more.
  useEffect(() => () => onUnsavedChange?.(false), [onUnsavedChange]);

  const save = async () => {
    if (!numbering) return;
    setConfirming(false);
    setSaving(true);
    setRefusal(null);
    try {
      if (savePrefix && !(await savePrefix())) return;
      const saved = await settingsApi.setInvoiceNumbering(numbering);
      if (!mounted.current) return;
      setNumbering(saved);
      setStored(saved);
      setLoadedNext(saved.current_next_number);
      toast.success(t('settings.invoice_numbering.saved'));
    } catch (error) {
      const refused = numberingRefusalOf(error);
      toast.error(saveFailureText(t, error, refused));
      if (mounted.current) setRefusal(refused);
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const requestSave = () => {
    if (!numbering) return;
    const problem = numberingProblem(numbering);
    if (problem) {
      toast.error(t(problem));
      return;
    }
    if (numbering.current_next_number < loadedNext) {
      setConfirming(true);
      return;
    }
    void save();
  };

  return (
    <section className="numbering" aria-labelledby="invoice-numbering-title">
      <div className="stack-8">
        <h4 className="numbering__title" id="invoice-numbering-title">
          {t('settings.invoice_numbering.title')}
        </h4>
        <p className="field-hint">{t('settings.invoice_numbering.hint')}</p>
      </div>
      {duplicates.length > 0 ? (
        <div className="settings-notice settings-notice--destructive" role="alert">
          <p>{t('settings.invoice_numbering.duplicates_detected')}</p>
          <ul className="settings-notice__list">
            {duplicates.map((d) => (
              <li key={d.invoice_number}>
                {d.invoice_number} ({d.count})
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {!numbering ? (
        <p className="muted" aria-busy={!loadFailed}>
          {loadFailed ? t('settings.invoice_numbering.load_error') : t('common.loading')}
        </p>
      ) : (
        <>
          <div className="numbering__grid">
            <Field id="inv-num-format" label={t('settings.invoice_numbering.format')} className="field--wide" error={refusedAt('format')}>
              <Select value={numbering.format} onChange={(e) => change({ format: e.target.value })}>
                {NUMBER_FORMATS.map((format) => (
                  <option key={format} value={format}>
                    {t(`settings.invoice_numbering.format.${format.toLowerCase()}`)}
                  </option>
                ))}
              </Select>
            </Field>
            {numbering.format === 'CUSTOM' ? (
              <Field
                id="inv-num-template"
                label={t('settings.invoice_numbering.template')}
                hint={t('settings.invoice_numbering.template_hint')}
                error={refusedAt('custom_template')}
                className="field--wide"
              >
                <Input
                  className="numbering__mono"
                  value={numbering.custom_template ?? ''}
                  maxLength={TEMPLATE_MAX}
                  placeholder="{prefix}-{year}-{seq}"
                  onChange={(e) => change({ custom_template: keepTemplateCharacters(e.target.value) })}
                />
              </Field>
            ) : null}
            <Field
              id="inv-num-padding"
              label={t('settings.invoice_numbering.padding')}
              hint={t('settings.invoice_numbering.padding_hint')}
              error={refusedAt('padding')}
            >
              <NumberField min={PADDING_MIN} max={PADDING_MAX} value={numbering.padding} onValueChange={(padding) => change({ padding })} />
            </Field>
            <Field id="inv-num-next" label={t('settings.invoice_numbering.next_number')} error={refusedAt('current_next_number')}>
              <NumberField
                min={1}
                max={NEXT_NUMBER_MAX}
                value={numbering.current_next_number}
                aria-describedby="inv-num-next-warning"
                onValueChange={(next) => change({ current_next_number: next })}
              />
            </Field>
          </div>
          <p className="numbering__warning" id="inv-num-next-warning">
            {t('settings.invoice_numbering.legal_warning')}
          </p>
          <FormError>{refusal?.field === null ? refusalText : null}</FormError>
          <div className="numbering__footer">
            <p className="numbering__preview">
              {t('settings.invoice_numbering.preview')}{' '}
              <code className="numbering__mono" data-testid="invoice-number-preview">
                {numberingPreview(numbering, prefix)}
              </code>
            </p>
            <Button type="button" onClick={requestSave} disabled={saving}>
              {saving ? t('common.saving') : t('common.save')}
            </Button>
          </div>
        </>
      )}
      <ConfirmDialog
        open={confirming}
        variant="destructive"
        title={t('settings.invoice_numbering.lower_confirm.title')}
        description={t('settings.invoice_numbering.lower_confirm.description', { loaded: loadedNext })}
        confirmLabel={t('settings.invoice_numbering.lower_confirm.confirm')}
        cancelLabel={t('settings.invoice_numbering.lower_confirm.cancel')}
        onConfirm={() => void save()}
        onCancel={() => setConfirming(false)}
      />
    </section>
  );
}
