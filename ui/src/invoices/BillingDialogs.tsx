import { AlertTriangle, CheckCircle2, Eye, FolderOpen, Info, Mail } from 'lucide-react';
import { useState } from 'react';
import type { InvoiceGenerationResult } from '@/api/contract.gen';
import { Button, Checkbox, DialogActions, Modal } from '@/components/ui';
import { formatDateTime } from '@/i18n/dates';
import { useT } from '@/i18n/react';
import { MoneyText, money, normalizeCurrency } from '@/money';
import type { SessionListItem } from '@/sessions/types';
import { KNOWN_WARNINGS, uniqueWarnings, type BillingPreflight } from './billing';
import type { BillingPromptState } from './billingPrompt';
import type { InvoiceGeneration } from './useInvoiceGeneration';
import './invoices.css';

function PreflightSessionList({ sessions }: { sessions: readonly SessionListItem[] }) {
  return (
    <ul className="billing-list billing-list--small">
      {sessions.map((row) => (
        <li key={row.session_id}>
          {row.patient_display_name} — {formatDateTime(row.date_start)}
        </li>
      ))}
    </ul>
  );
}

export function BillingPreflightNotices({ preflight }: { preflight: BillingPreflight }) {
  const t = useT();
  if (preflight.missingTariff.length === 0 && preflight.missingEmail.length === 0 && !preflight.libreofficeRequired) {
    return null;
  }
  return (
    <div className="billing-notices">
      {preflight.missingTariff.length > 0 ? (
        <div className="billing-notice billing-notice--warning" role="status">
          <AlertTriangle aria-hidden="true" />
          <div>
            <p className="billing-notice__title">
              {t('sessions.billing_prompt.preflight.missing_tariff_title', { count: preflight.missingTariff.length })}
            </p>
            <p className="muted">{t('sessions.billing_prompt.preflight.missing_tariff_hint')}</p>
            <PreflightSessionList sessions={preflight.missingTariff} />
          </div>
        </div>
      ) : null}
      {preflight.missingEmail.length > 0 ? (
        <div className="billing-notice">
          <Mail aria-hidden="true" />
          <div>
            <p className="billing-notice__title">
              {t('sessions.billing_prompt.preflight.missing_email_title', { count: preflight.missingEmail.length })}
            </p>
            <p className="muted">{t('sessions.billing_prompt.preflight.missing_email_hint')}</p>
            <PreflightSessionList sessions={preflight.missingEmail} />
          </div>
        </div>
      ) : null}
      {preflight.libreofficeRequired ? (
        <div className="billing-notice">
          <Info aria-hidden="true" />
          <div>
            <p className="billing-notice__title">{t('sessions.billing_prompt.preflight.libreoffice_required_title')}</p>
            <p className="muted">{t('sessions.billing_prompt.preflight.libreoffice_required_hint')}</p>
          </div>
        </div>
      ) : null}
    </div>
  );
}

export function BillingPromptDialog({
  state,
  preflight,
  onClose,
  onConfirm,
  onSetField,
}: {
  state: BillingPromptState;
  preflight: BillingPreflight | null;
  onClose: () => void;
  onConfirm: () => void;
  onSetField: (field: 'markAsPaid', value: boolean) => void;
}) {
  const t = useT();
  const billable = preflight?.billable ?? [];
  const noneBillable = preflight !== null && billable.length === 0;
  // A selection is titled by the setting; the profile by where it was opened.
  const missingInvoice = state.kind === 'bill' ? state.openAfterGenerate : state.kind === 'open';
  return (
    <Modal
      isOpen={state.open}
      onClose={onClose}
      variant="sheet"
      title={
        missingInvoice
          ? t('sessions.billing_prompt.missing_invoice_title')
          : t('sessions.billing_prompt.title')
      }
      description={
        missingInvoice
          ? t('sessions.billing_prompt.missing_invoice_description')
          : t('sessions.billing_prompt.description', { count: billable.length })
      }
      footer={
        <DialogActions
          actions={
            <>
              <Button variant="outline" onClick={onClose}>
                {t('common.cancel')}
              </Button>
              <Button onClick={onConfirm} disabled={noneBillable}>
                {t('sessions.billing_prompt.confirm')}
              </Button>
            </>
          }
        />
      }
    >
      <div className="billing-prompt">
        {missingInvoice ? <p className="muted">{t('sessions.billing_prompt.lock_warning')}</p> : null}
        {billable.length > 0 ? (
          <section>
            <h3 className="billing-prompt__heading">
              {t('sessions.billing_prompt.preflight.billable_title', { count: billable.length })}
            </h3>
            <ul className="billing-list">
              {billable.map((row) => (
                <li key={row.session_id}>
                  <span>
                    {row.patient_display_name} — {formatDateTime(row.date_start)}
                  </span>
                  <span className="tabular-nums">
                    {row.tariff_amount_minor == null ? (
                      '—'
                    ) : (
                      <MoneyText money={money(row.tariff_amount_minor, normalizeCurrency(row.currency))} />
                    )}
                  </span>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        {preflight ? <BillingPreflightNotices preflight={preflight} /> : null}
        {noneBillable ? (
          <p className="billing-notice billing-notice--warning">{t('sessions.billing_prompt.preflight.none_billable')}</p>
        ) : null}
        {state.askMarkAsPaid ? (
          <Checkbox
            id="billing-mark-as-paid"
            label={t('sessions.billing_prompt.mark_as_paid')}
            checked={state.markAsPaid}
            onCheckedChange={(checked) => onSetField('markAsPaid', checked)}
          />
        ) : null}
        <div className="billing-scope muted">
          <p>
            {t('sessions.billing_prompt.scope', { scope: t(`sessions.selection.scope_value.${state.scope}`) })}
          </p>
          <p>{t('sessions.billing_prompt.excluded_count', { count: state.excludedCount })}</p>
        </div>
      </div>
    </Modal>
  );
}

export function GenerationWarningsList({ warnings }: { warnings: readonly string[] }) {
  const t = useT();
  return (
    <ul className="billing-warnings">
      {uniqueWarnings(warnings).map((code) => (
        <li key={code}>
          {(KNOWN_WARNINGS as readonly string[]).includes(code) ? t(`billing.warnings.${code}`) : code}
        </li>
      ))}
    </ul>
  );
}

export function InvoicePreviewFrame({ base64 }: { base64: string | null }) {
  const t = useT();
  if (!base64) return null;
  return (
    <iframe
      className="invoice-preview-frame"
      title={t('sessions.billing_recap.preview_frame_title')}
      src={`data:application/pdf;base64,${base64}`}
    />
  );
}

type PreviewState = { kind: 'idle' } | { kind: 'loading' } | { kind: 'inline'; base64: string } | { kind: 'external' };

export function BillingRecapDialog({
  open,
  result,
  onOpenFolder,
  onPreviewFirst,
  onClose,
}: {
  open: boolean;
  result: InvoiceGenerationResult | null;
  onOpenFolder: () => void;
  onPreviewFirst: () => Promise<string | null>;
  onClose: () => void;
}) {
  const t = useT();
  const [preview, setPreview] = useState<PreviewState>({ kind: 'idle' });
  const warnings = uniqueWarnings(result?.warnings ?? []);
  const close = () => {
    setPreview({ kind: 'idle' });
    onClose();
  };
  const startPreview = async () => {
    setPreview({ kind: 'loading' });
    const base64 = await onPreviewFirst().catch(() => null);
    setPreview(base64 ? { kind: 'inline', base64 } : { kind: 'external' });
  };
  return (
    <Modal
      isOpen={open}
      onClose={close}
      size="md"
      title={t('sessions.billing_recap.title')}
      description={t('sessions.billing_recap.description')}
      footer={
        <DialogActions actions={<Button onClick={close}>{t('sessions.billing_recap.close')}</Button>} />
      }
    >
      <div className="billing-recap">
        <p className="billing-notice billing-notice--success" role="status">
          <CheckCircle2 aria-hidden="true" />
          {t('sessions.actions.bill_success', { count: result?.generated_count ?? 0 })}
        </p>
        {result && result.invoice_numbers.length > 0 ? (
          <ul className="billing-list billing-list--small" aria-label={t('sessions.billing_recap.numbers')}>
            {result.invoice_numbers.map((number) => (
              <li key={number} className="tabular-nums">
                {number}
              </li>
            ))}
          </ul>
        ) : null}
        {warnings.length > 0 ? (
          <section>
            <h3 className="billing-prompt__heading">{t('sessions.billing_recap.warnings_title')}</h3>
            <GenerationWarningsList warnings={warnings} />
          </section>
        ) : null}
        <div className="billing-recap__actions">
          <Button variant="outline" onClick={onOpenFolder}>
            <FolderOpen aria-hidden="true" />
            {t('sessions.billing_recap.open_folder')}
          </Button>
          <Button variant="outline" onClick={() => void startPreview()} disabled={preview.kind === 'loading'}>
            <Eye aria-hidden="true" />
            {t('sessions.billing_recap.preview_first')}
          </Button>
        </div>
        {preview.kind === 'inline' ? <InvoicePreviewFrame base64={preview.base64} /> : null}
        {preview.kind === 'external' ? <p className="muted">{t('sessions.billing_recap.preview_unavailable')}</p> : null}
      </div>
    </Modal>
  );
}

// The prompt and the recap of one screen's invoice generation.
export function InvoiceGenerationDialogs({ billing }: { billing: InvoiceGeneration }) {
  return (
    <>
      <BillingPromptDialog
        state={billing.prompt}
        preflight={billing.preflight}
        onClose={billing.closePrompt}
        onConfirm={() => void billing.confirm()}
        onSetField={billing.setPromptField}
      />
      <BillingRecapDialog
        open={billing.result !== null}
        result={billing.result}
        onOpenFolder={billing.openFolder}
        onPreviewFirst={billing.previewFirst}
        onClose={billing.closeRecap}
      />
    </>
  );
}
