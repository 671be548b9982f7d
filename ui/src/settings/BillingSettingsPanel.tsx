import { useCallback, useEffect, useState, type ReactNode } from 'react';
import type { InvoiceSettings } from '@/api/contract.gen';
import { hasNativeDialogs, isBrowserTab } from '@/api/client';
import { pickOutputFolder } from '@/api/invoices';
import { shellApi } from '@/api/shell';
import { Button, Card, Checkbox, DialogActions, Field, FormError, Input, Modal, SegmentedControl, Textarea } from '@/components/ui';
import { useT } from '@/i18n/react';
import { GenerationWarningsList, InvoicePreviewFrame } from '@/invoices/BillingDialogs';
import { BILLING_FIELDS, pickFields, PREFIX_MAX } from './billing/billingForm';
import { InvoiceIdentityFields } from './billing/InvoiceIdentityFields';
import { InvoiceNumberingBlock } from './billing/InvoiceNumberingBlock';
import { cabinetAddress } from './billing/practitionerProfile';
import { UnsavedSettingsDialog, useInvoiceSettingsForm } from './billing/useInvoiceSettingsForm';
import { PaymentMethodsCard } from './PaymentMethodsCard';

const IMAGE_FILTERS = [{ name: 'Image', extensions: ['png', 'jpg', 'jpeg', 'webp', 'bmp'] }];

const IDENTITY_IDS = {
  civility: 'invoice-civility',
  display_name: 'invoice-display-name',
  professional_title: 'invoice-professional-title',
  structure_name: 'invoice-structure-name',
} as const;

// A path field: blank means none.
const pathOrNull = (text: string) => (text.trim() === '' ? null : text);

function PathField({
  id,
  label,
  value,
  placeholder,
  onChange,
  onPick,
  error,
  children,
}: {
  id: string;
  label: string;
  value: string;
  placeholder?: string;
  onChange: (value: string) => void;
  onPick: () => void;
  // The core's refusal of the path.
  error?: string | null;
  children?: ReactNode;
}) {
  const t = useT();
  // The host's own picker, which a browser tab lacks: the path is typed there.
  const pickers = hasNativeDialogs();
  return (
    <Field
      id={id}
      label={label}
      hint={pickers ? null : t('settings.billing.file_picker_desktop_only')}
      hintId={`${id}-desktop-only`}
      error={error}
    >
      {(control) => (
        <div className="billing__path">
          <Input
            id={control.id}
            value={value}
            placeholder={placeholder}
            aria-invalid={control['aria-invalid']}
            aria-describedby={error ? control['aria-describedby'] : undefined}
            onChange={(e) => onChange(e.target.value)}
          />
          <Button type="button" variant="outline" disabled={!pickers} aria-describedby={control['aria-describedby']} onClick={onPick}>
            {t('settings.billing.file_picker')}
          </Button>
          {children}
        </div>
      )}
    </Field>
  );
}

function ProfileLine({ label, value }: { label: string; value: string | null | undefined }) {
  const t = useT();
  const shown = value && value.trim() !== '' ? value : '—';
  return (
    <p className="billing__profile-line">
      <span className="billing__profile-label">{t('common.label_colon', { label })} </span>
      {shown}
    </p>
  );
}

// The billing tab: the invoice settings (numbering, look, practitioner,
// generation options) and, last, the payment methods. `hideActions` leaves
// out the form's own buttons, for a host that saves the form itself.
export function BillingSettingsPanel({ hideActions = false }: { hideActions?: boolean }) {
  const t = useT();
  // The numbering block and the payment methods keep their own fields, which
  // leaving the tab asks about as much as the form's.
  const [numberingUnsaved, setNumberingUnsaved] = useState(false);
  const [methodUnsaved, setMethodUnsaved] = useState(false);
  // Dropping their unsaved fields: both are drawn afresh from the core.
  const [generation, setGeneration] = useState(0);
  const discardOther = useCallback(() => setGeneration((n) => n + 1), []);
  const { isLoading, isUpdating, previewInvoice, isPreviewing, profile, form, change, save, savePrefix, markSaved, guard, fieldError, formError } =
    useInvoiceSettingsForm(BILLING_FIELDS, { unsaved: numberingUnsaved || methodUnsaved, discard: discardOther });
  const [previewWarnings, setPreviewWarnings] = useState<readonly string[]>([]);
  // In a browser tab: the drawn sample shown in the page, or where the
  // template's sample was written (the system's viewer may show it nowhere).
  const [inlinePreview, setInlinePreview] = useState<string | null>(null);
  const [previewFile, setPreviewFile] = useState<string | null>(null);
  const [defaultOutputDir, setDefaultOutputDir] = useState('~/invoices');

  useEffect(() => {
    let alive = true;
    shellApi
      .homeDir()
      .then((home) => shellApi.joinPath(home, 'invoices'))
      .then((folder) => {
        if (alive && typeof folder === 'string' && folder !== '') setDefaultOutputDir(folder);
      })
      .catch(() => {
        // "~/invoices" stays.
      });
    return () => {
      alive = false;
    };
  }, []);

  // The preview saves the form first.
  const preview = async (settings: InvoiceSettings) => {
    setPreviewWarnings([]);
    setPreviewFile(null);
    const result = await previewInvoice(pickFields(settings, BILLING_FIELDS));
    if (result) markSaved(settings);
    setPreviewWarnings(result?.warnings ?? []);
    if (result?.inlinePdf) setInlinePreview(result.inlinePdf);
    else if (result && isBrowserTab()) setPreviewFile(result.output_files[0] ?? null);
  };

  const pickImage = async (member: 'logo_path' | 'signature_path') => {
    try {
      const chosen = await shellApi.pickFile(IMAGE_FILTERS);
      if (typeof chosen === 'string' && chosen !== '') change({ [member]: chosen });
    } catch {
      // No dialog (or it failed): nothing changes.
    }
  };

  const pickFolder = async () => {
    try {
      const chosen = await pickOutputFolder();
      if (chosen) change({ output_dir: chosen });
    } catch {
      // Cancelled or failed: nothing changes.
    }
  };

  return (
    <section id="settings-panel-billing" role="tabpanel" aria-labelledby="settings-tab-billing" className="stack-24 billing">
      {isLoading || !form ? (
        <Card>
          <p className="muted" aria-busy="true">
            {t('settings.billing.loading')}
          </p>
        </Card>
      ) : (
        <>
          <Card as="section" className="stack-16" aria-labelledby="billing-title">
            <div className="stack-8">
              <h2 className="h3" id="billing-title">
                {t('settings.billing.title')}
              </h2>
              <p className="muted">{t('settings.billing.subtitle')}</p>
            </div>
            {previewWarnings.length > 0 ? (
              <div className="billing-notice billing-notice--warning" role="status" aria-labelledby="billing-preview-warnings">
                <h3 className="billing-prompt__heading" id="billing-preview-warnings">
                  {t('billing.warnings.title')}
                </h3>
                <GenerationWarningsList warnings={previewWarnings} />
              </div>
            ) : null}
            <div className="billing__narrow">
              <Field id="invoice-prefix" label={t('settings.billing.prefix')}>
                <Input value={form.invoice_prefix} maxLength={PREFIX_MAX} onChange={(e) => change({ invoice_prefix: e.target.value })} />
              </Field>
            </div>
            <InvoiceNumberingBlock
              key={generation}
              prefix={form.invoice_prefix}
              savePrefix={savePrefix}
              onUnsavedChange={setNumberingUnsaved}
            />
          </Card>

          <Card as="section" className="stack-16" aria-labelledby="billing-appearance-title">
            <h3 className="h4" id="billing-appearance-title">
              {t('settings.billing.section.appearance')}
            </h3>
            <Field label={t('settings.billing.document_type')} labelId="invoice-document-type-label">
              <div>
                <SegmentedControl<'note' | 'invoice'>
                  label={t('settings.billing.document_type')}
                  value={form.document_type === 'invoice' ? 'invoice' : 'note'}
                  onChange={(document_type) => change({ document_type })}
                  options={[
                    { value: 'note', label: t('settings.billing.document_type.note') },
                    { value: 'invoice', label: t('settings.billing.document_type.invoice') },
                  ]}
                />
              </div>
            </Field>
            <InvoiceIdentityFields value={form} onChange={change} ids={IDENTITY_IDS} className="field-grid billing__grid" />
            <Field id="invoice-paid-label" label={t('settings.billing.paid_label')}>
              <Input value={form.paid_label} onChange={(e) => change({ paid_label: e.target.value })} />
            </Field>
            <Field id="invoice-vat" label={t('settings.billing.vat_statement')}>
              <Textarea rows={2} value={form.vat_statement} onChange={(e) => change({ vat_statement: e.target.value })} />
            </Field>
            <div className="field-grid billing__grid">
              <PathField
                id="invoice-logo"
                label={t('settings.billing.logo')}
                value={form.logo_path ?? ''}
                placeholder={t('settings.billing.logo_placeholder')}
                onChange={(text) => change({ logo_path: pathOrNull(text) })}
                onPick={() => void pickImage('logo_path')}
                error={fieldError('logo_path')}
              />
              <PathField
                id="invoice-signature"
                label={t('settings.billing.signature')}
                value={form.signature_path ?? ''}
                placeholder={t('settings.billing.signature_placeholder')}
                onChange={(text) => change({ signature_path: pathOrNull(text) })}
                onPick={() => void pickImage('signature_path')}
                error={fieldError('signature_path')}
              />
            </div>
          </Card>

          <Card as="section" className="stack-16" aria-labelledby="billing-generation-title">
            <h3 className="h4" id="billing-generation-title">
              {t('settings.billing.section.generation')}
            </h3>
            <Checkbox
              label={t('settings.billing.open_invoice_after_generate')}
              checked={form.open_invoice_after_generate}
              onCheckedChange={(open_invoice_after_generate) => change({ open_invoice_after_generate })}
            />
            <div className="billing__box">
              <Checkbox
                label={t('settings.billing.use_libreoffice')}
                checked={form.use_libreoffice}
                aria-describedby="invoice-libreoffice-description"
                onCheckedChange={(use_libreoffice) => change({ use_libreoffice })}
              />
              <p className="field-hint" id="invoice-libreoffice-description">
                {t('settings.billing.use_libreoffice_description')}
              </p>
            </div>
            <PathField
              id="invoice-output-dir"
              label={t('settings.billing.output_dir')}
              value={form.output_dir ?? ''}
              placeholder={t('settings.billing.output_dir_placeholder', { folder: defaultOutputDir })}
              onChange={(text) => change({ output_dir: pathOrNull(text) })}
              onPick={() => void pickFolder()}
              error={fieldError('output_dir')}
            >
              {form.output_dir ? (
                <Button type="button" variant="ghost" onClick={() => change({ output_dir: null })}>
                  {t('common.reset')}
                </Button>
              ) : null}
            </PathField>
            <FormError>{formError}</FormError>
            {hideActions ? null : (
              <div className="billing__actions">
                <Button type="button" variant="outline" disabled={isPreviewing} onClick={() => void preview(form)}>
                  {t('settings.billing.preview')}
                </Button>
                <Button type="button" disabled={isUpdating} onClick={() => void save()}>
                  {isUpdating ? t('common.saving') : t('common.save')}
                </Button>
              </div>
            )}
            {previewFile ? (
              <p className="field-hint billing__preview-file" role="status">
                {t('settings.billing.preview_saved_at', { path: previewFile })}
              </p>
            ) : null}
          </Card>

          <Card as="section" className="stack-8" aria-labelledby="billing-practitioner-title">
            <h3 className="h4" id="billing-practitioner-title">
              {t('settings.billing.practitioner_title')}
            </h3>
            <ProfileLine label={t('settings.billing.siren')} value={profile?.siren} />
            <ProfileLine label={t('settings.billing.rpps')} value={profile?.rpps} />
            <ProfileLine label={t('settings.billing.cabinet_address')} value={cabinetAddress(profile?.cabinet)} />
          </Card>
        </>
      )}
      <PaymentMethodsCard key={generation} onUnsavedChange={setMethodUnsaved} />
      <Modal
        isOpen={inlinePreview !== null}
        onClose={() => setInlinePreview(null)}
        size="xl"
        title={t('settings.billing.preview_dialog.title')}
        description={t('settings.billing.preview_dialog.description')}
        footer={<DialogActions actions={<Button onClick={() => setInlinePreview(null)}>{t('common.close')}</Button>} />}
      >
        <div className="billing-preview">
          <InvoicePreviewFrame base64={inlinePreview} />
        </div>
      </Modal>
      <UnsavedSettingsDialog guard={guard} />
    </section>
  );
}
