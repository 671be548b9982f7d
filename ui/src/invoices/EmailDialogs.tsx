import { CircleAlert, TriangleAlert } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import type { EmailSendPreview } from '@/api/contract.gen';
import { Button, Checkbox, Modal } from '@/components/ui';
import { useLanguage, useT } from '@/i18n/react';
import { sanitizeNoteHtml } from '@/sessions/notes/sanitizeNoteHtml';
import { EMAIL_PLAN_PAGE_SIZE, planRows, plainTextToHtml } from './emailSend';
import type { AssistantField, EmailAssistantState, InvoiceEmailActions } from './useInvoiceEmailActions';
import './email.css';
import { useKeyboardScrollable } from '@/lib/useKeyboardScrollable';

// Once an invoice has left (by e-mail or to the portal) its session can no
// longer be reset.
export function InvoiceImmutabilityNotice() {
  const t = useT();
  return (
    <p className="billing-notice billing-notice--warning" role="note">
      <CircleAlert aria-hidden="true" />
      <span>{t('invoice.immutability.notice')}</span>
    </p>
  );
}

export function Pager({ page, pages, onPage }: { page: number; pages: number; onPage: (page: number) => void }) {
  const t = useT();
  if (pages <= 1) return null;
  return (
    <nav className="email-pager">
      <Button variant="outline" size="sm" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        {t('common.prev')}
      </Button>
      <span className="tabular-nums">
        {page}
        <span className="muted"> / {pages}</span>
      </span>
      <Button variant="outline" size="sm" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        {t('common.next')}
      </Button>
    </nav>
  );
}

export interface EmailAssistantDialogProps {
  assistantState: EmailAssistantState;
  onClose: () => void;
  onConfirm: () => void;
  onSetField: (field: AssistantField, value: boolean) => void;
  onPreviewPatient: (patientId: number) => void;
  previewLoadingPatientId: number | null;
}

export function EmailAssistantDialog({
  assistantState: state,
  onClose,
  onConfirm,
  onSetField,
  onPreviewPatient,
  previewLoadingPatientId,
}: EmailAssistantDialogProps) {
  const t = useT();
  const { plan, sendMode, includePriorUnsent, autoGenerateMissing, busy } = state;
  const rows = useMemo(
    () => planRows(plan, { sendMode, includePriorUnsent, autoGenerateMissing }),
    [plan, sendMode, includePriorUnsent, autoGenerateMissing],
  );
  const [page, setPage] = useState(1);
  useEffect(() => setPage(1), [plan, sendMode, includePriorUnsent, autoGenerateMissing]);
  const pages = Math.max(1, Math.ceil(rows.length / EMAIL_PLAN_PAGE_SIZE));
  const shown = rows.slice((page - 1) * EMAIL_PLAN_PAGE_SIZE, page * EMAIL_PLAN_PAGE_SIZE);
  const missingEmail = new Set(state.missingEmailPatientIds);

  return (
    <Modal
      isOpen={state.open}
      onClose={onClose}
      size="md"
      title={t('sessions.email_assistant.title')}
      description={t('sessions.email_assistant.description')}
      dismissible={!busy}
      footer={
        <div className="dialog-actions">
          <Button variant="outline" onClick={onClose} disabled={busy}>
            {t('common.cancel')}
          </Button>
          <Button onClick={onConfirm} disabled={busy} aria-busy={busy || undefined}>
            {busy ? t('sessions.actions.sending_email') : t('sessions.actions.send_email')}
          </Button>
        </div>
      }
    >
      <div className="stack-12">
        <div className="billing-scope muted email-assistant__counts">
          <p>{t('sessions.email_assistant.scope', { scope: t(`sessions.selection.scope_value.${state.scope}`) })}</p>
          <p>{t('sessions.email_assistant.selected_count', { count: plan?.selected_total ?? 0 })}</p>
          <p>{t('sessions.email_assistant.unsent_count', { count: plan?.prior_unsent_invoice_total ?? 0 })}</p>
          <p>{t('sessions.email_assistant.missing_count', { count: plan?.prior_missing_invoice_total ?? 0 })}</p>
        </div>
        <InvoiceImmutabilityNotice />
        {(
          [
            ['includePriorUnsent', 'email-include-unsent', 'include_unsent', includePriorUnsent],
            ['autoGenerateMissing', 'email-generate-missing', 'generate_missing', autoGenerateMissing],
          ] as const
        ).map(([field, id, text, checked]) => (
          <Checkbox
            key={id}
            id={id}
            className="email-option"
            label={t(`sessions.email_assistant.${text}`)}
            checked={checked}
            disabled={busy}
            onCheckedChange={(on) => onSetField(field, on)}
          />
        ))}
        <div className="email-plan__scroll">
          <table className="list-table email-plan">
            <thead>
              <tr>
                <th scope="col">{t('sessions.email_assistant.table.patient')}</th>
                <th scope="col" className="email-plan__num">
                  {t('sessions.email_assistant.table.invoices')}
                </th>
                <th scope="col" className="email-plan__num">
                  {t('sessions.email_assistant.table.emails')}
                </th>
                <th scope="col" className="email-plan__actions">
                  {t('sessions.email_assistant.table.actions')}
                </th>
              </tr>
            </thead>
            <tbody>
              {shown.map((row) => {
                const loading = previewLoadingPatientId === row.patient_id;
                return (
                  <tr key={row.patient_id} data-testid={`email-plan-row-${row.patient_id}`}>
                    <td>
                      <span className="email-plan__name">{row.patient_name || `#${row.patient_id}`}</span>
                      {missingEmail.has(row.patient_id) ? (
                        <span className="email-plan__missing">
                          <TriangleAlert aria-hidden="true" />
                          {t('sessions.actions.send_email_missing_email')}
                        </span>
                      ) : null}
                    </td>
                    <td className="email-plan__num tabular-nums">{row.invoice_count}</td>
                    <td className="email-plan__num tabular-nums">{row.email_count}</td>
                    <td className="email-plan__actions">
                      <Button
                        variant="outline"
                        size="sm"
                        disabled={loading || row.invoice_count === 0}
                        // Keeps the focus while the preview loads, to have it
                        // back once the preview is closed.
                        focusableWhenDisabled={loading}
                        aria-busy={loading || undefined}
                        onClick={() => onPreviewPatient(row.patient_id)}
                      >
                        {loading ? t('common.saving') : t('sessions.email_assistant.preview')}
                      </Button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
        <Pager page={page} pages={pages} onPage={setPage} />
      </div>
    </Modal>
  );
}

export interface EmailPreviewDialogProps {
  isOpen: boolean;
  data: EmailSendPreview | null;
  onClose: () => void;
  onReviewInvoice: (sessionId: number) => void;
}

export function EmailPreviewDialog({ isOpen, data, onClose, onReviewInvoice }: EmailPreviewDialogProps) {
  const t = useT();
  const language = useLanguage();
  // French typography: a narrow no-break space before the colon.
  const colon = language === 'fr' ? '\u202f:' : ':';
  const html = sanitizeNoteHtml(plainTextToHtml(data?.body ?? ''));
  const multiple = data ? data.email_count === 1 && data.invoice_count > 1 : false;
  const first = data?.session_ids[0];
  // The body's box scrolls on its own: reachable from the keyboard.
  const [bodyBox, setBodyBox] = useState<HTMLDivElement | null>(null);
  useKeyboardScrollable(bodyBox);
  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      size="lg"
      title={t('sessions.email_assistant.preview_title')}
      footer={
        <div className="dialog-actions">
          <Button variant="outline" disabled={first === undefined} onClick={() => first !== undefined && onReviewInvoice(first)}>
            {t('sessions.actions.review_invoice')}
          </Button>
        </div>
      }
    >
      <div className="stack-12">
        <div className="billing-scope email-preview__who">
          <p>
            <strong>{t('sessions.email_assistant.table.patient')}
              {colon}
            </strong> {data?.patient_name}
          </p>
          <p>
            <strong>{t('sessions.actions.send_email_prompt')}
              {colon}
            </strong> {data?.recipient || '—'}
          </p>
        </div>
        <div className="stack-8">
          <span className="label">{t('settings.smtp.templates.preview_subject')}</span>
          <div className="email-preview__box" data-testid="email-preview-subject">
            {data?.subject || '—'}
          </div>
        </div>
        <div className="stack-8">
          <span className="label">
            {multiple ? t('settings.smtp.templates.body_multiple') : t('settings.smtp.templates.body_single')}
          </span>
          {html === '' ? (
            <div className="email-preview__box email-preview__body muted">—</div>
          ) : (
            <div
              ref={setBodyBox}
              className="email-preview__box email-preview__body"
              data-testid="email-preview-body"
              dangerouslySetInnerHTML={{ __html: html }}
            />
          )}
        </div>
        <p className="caption muted">{t('sessions.email_assistant.preview_rendered_as_html')}</p>
      </div>
    </Modal>
  );
}

// The assistant and the preview of one e-mail flow, as a screen mounts them.
export function InvoiceEmailDialogs({
  email,
  onReviewInvoice,
}: {
  email: InvoiceEmailActions;
  onReviewInvoice: (sessionId: number) => void;
}) {
  return (
    <>
      <EmailAssistantDialog
        assistantState={email.assistantState}
        onClose={email.closeAssistant}
        onConfirm={() => void email.confirmEmailAssistant()}
        onSetField={email.setAssistantField}
        onPreviewPatient={(id) => void email.handlePreviewPatientEmail(id)}
        previewLoadingPatientId={email.previewState.loadingPatientId}
      />
      <EmailPreviewDialog
        isOpen={email.previewState.open}
        data={email.previewState.data}
        onClose={email.closePreview}
        onReviewInvoice={onReviewInvoice}
      />
    </>
  );
}
