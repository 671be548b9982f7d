import { useQuery } from '@tanstack/react-query';
import { FileText, Mail, ReceiptText, RefreshCw, Upload } from 'lucide-react';
import { invoicesApi } from '@/api/invoices';
import { portalApi } from '@/api/portal';
import { queryKeys } from '@/api/queryClient';
import type { Patient } from '@/api/contract.gen';
import { Button, Card, EmptyState, Skeleton, StatusPill, toast, type StatusTone } from '@/components/ui';
import { formatDateShort, formatTime } from '@/i18n/dates';
import { useT } from '@/i18n/react';
import { InvoiceGenerationDialogs } from '@/invoices/BillingDialogs';
import { InvoiceEmailDialogs } from '@/invoices/EmailDialogs';
import { reviewUnlistedInvoice, useInvoiceEmailActions } from '@/invoices/useInvoiceEmailActions';
import { PortalDepositDialog, depositTargetOf, isEuroSession, usePortalDeposit } from '@/invoices/portalDeposit';
import { useInvoiceGeneration } from '@/invoices/useInvoiceGeneration';
import { MoneyText, money, normalizeCurrency } from '@/money';
import type { SessionListItem } from '@/sessions/types';
import { useSessionList } from '@/sessions/useSessionList';
import { useDatabaseLockStore } from '@/stores/databaseLock';

// The newest sessions of the patient the tab lists (the first page only).
export const BILLING_TAB_PAGE_SIZE = 200;

const PILLS: Record<string, { key: string; tone: StatusTone }> = {
  paid: { key: 'patients.detail.billing.invoice.status.paid', tone: 'success' },
  invoiced: { key: 'patients.detail.billing.invoice.status.invoiced', tone: 'info' },
};
const TO_BILL = { key: 'patients.detail.billing.invoice.status.to_bill', tone: 'warning' as StatusTone };

export function billingStatusOf(row: Pick<SessionListItem, 'billing_status'>): string {
  return row.billing_status ?? 'pending';
}

function InvoiceCard({
  row,
  busy,
  depositing,
  sending,
  onBill,
  onDeposit,
  onSend,
}: {
  row: SessionListItem;
  busy: boolean;
  depositing: boolean;
  sending: boolean;
  onBill: (row: SessionListItem, kind: 'bill' | 'regenerate') => void;
  onDeposit: (row: SessionListItem) => void;
  onSend: (row: SessionListItem) => void;
}) {
  const t = useT();
  const status = billingStatusOf(row);
  const pill = PILLS[status] ?? TO_BILL;
  const issued = status === 'invoiced' || status === 'paid';
  const open = () =>
    invoicesApi.openFile(String(row.session_id)).catch(() => toast.error(t('sessions.actions.open_invoice_error')));
  return (
    <Card className="invoice-card" data-testid={`invoice-card-${row.session_id}`}>
      <div className="invoice-card__head">
        <span className="invoice-card__number">{row.invoice_number ?? t('patients.detail.billing.invoice.to_bill_number')}</span>
        <StatusPill tone={pill.tone} size="sm">
          {t(pill.key)}
        </StatusPill>
      </div>
      <p className="invoice-card__amount tabular-nums">
        {row.tariff_amount_minor == null ? (
          '—'
        ) : (
          <MoneyText money={money(row.tariff_amount_minor, normalizeCurrency(row.currency))} />
        )}
      </p>
      <p className="muted">
        {t('patients.detail.billing.invoice.session_meta', {
          date: `${formatDateShort(row.date_start)} · ${formatTime(row.date_start)}`,
        })}
      </p>
      <p className="muted">
        {row.email_status === 'sent'
          ? `${t('patients.detail.billing.invoice.email_sent')}${row.email_sent_at ? ` · ${formatDateShort(row.email_sent_at)}` : ''}`
          : t('patients.detail.billing.invoice.email_not_sent')}
      </p>
      <div className="invoice-card__actions">
        {issued ? (
          <>
            <Button variant="outline" size="sm" onClick={() => void open()} disabled={busy}>
              <FileText aria-hidden="true" />
              {t('patients.detail.billing.invoice.action.open')}
            </Button>
            <Button variant="outline" size="sm" onClick={() => onSend(row)} disabled={busy || sending}>
              <Mail aria-hidden="true" />
              {row.email_status === 'sent'
                ? t('patients.detail.billing.invoice.action.resend')
                : t('patients.detail.billing.invoice.action.send')}
            </Button>
            <Button variant="outline" size="sm" onClick={() => onBill(row, 'regenerate')} disabled={busy}>
              <RefreshCw aria-hidden="true" />
              {t('patients.detail.billing.invoice.action.regenerate')}
            </Button>
            {row.invoice_file_path ? (
              <PortalButton row={row} disabled={busy || depositing} onDeposit={onDeposit} />
            ) : null}
          </>
        ) : (
          <Button size="sm" onClick={() => onBill(row, 'bill')} disabled={busy}>
            <ReceiptText aria-hidden="true" />
            {t('patients.detail.billing.invoice.action.bill')}
          </Button>
        )}
      </div>
    </Card>
  );
}

// Deposits are in euros only: another currency disables the button and says why.
function PortalButton({
  row,
  disabled,
  onDeposit,
}: {
  row: SessionListItem;
  disabled: boolean;
  onDeposit: (row: SessionListItem) => void;
}) {
  const t = useT();
  const euro = isEuroSession(row);
  const note = euro ? undefined : t('patients.portal.deposit.non_eur_unavailable');
  return (
    <>
      <Button variant="outline" size="sm" onClick={() => onDeposit(row)} disabled={disabled || !euro} title={note}>
        <Upload aria-hidden="true" />
        {t('patients.detail.billing.invoice.action.send_to_portal')}
      </Button>
      {note ? <p className="invoice-card__note muted">{note}</p> : null}
    </>
  );
}

// The patient's sessions as invoices: each one's number and state, billing
// one or every pending one, opening and regenerating an invoice.
export function PatientInvoiceList({ patient }: { patient: Patient }) {
  const t = useT();
  const list = useSessionList({ fixedPatientId: patient.id, pageSize: BILLING_TAB_PAGE_SIZE });
  const billing = useInvoiceGeneration();
  const rows = list.data?.items ?? [];
  const pending = rows.filter((row) => billingStatusOf(row) === 'pending');
  const name = patient.preferred_first_name || patient.first_name;
  const deposit = usePortalDeposit();
  const unlocked = useDatabaseLockStore((state) => state.isDatabaseUnlocked);
  const undeposited = useQuery({
    queryKey: queryKeys.patientPortal.undeposited(patient.id),
    queryFn: () => portalApi.listUndepositedSessions(patient.id),
    enabled: unlocked,
  });
  const undepositedIds = undeposited.data ?? [];
  const nothingToDeposit = !undeposited.isLoading && undepositedIds.length === 0;

  const email = useInvoiceEmailActions();
  // Invoiced sessions whose invoice has not been e-mailed yet.
  const unsent = rows.filter((row) => row.invoice_number && row.email_status !== 'sent');
  const sendUnsent = () =>
    email
      .openEmailAssistant(
        unsent.map((row) => row.session_id),
        'per_invoice',
      )
      .catch(() => toast.error(t('sessions.actions.send_email_error')));
  // The preview's invoice: the listed session's (billed when it has none),
  // else its file, else the billing prompt for it.
  const reviewInvoice = (sessionId: number) => {
    const row = rows.find((r) => r.session_id === sessionId);
    if (!row) void reviewUnlistedInvoice(sessionId, (found) => bill([found]));
    else if (billingStatusOf(row) === 'pending') bill([row]);
    else invoicesApi.openFile(String(sessionId)).catch(() => toast.error(t('sessions.actions.open_invoice_error')));
  };

  const bill = (targets: readonly SessionListItem[], kind: 'bill' | 'regenerate' = 'bill') =>
    void billing.openPrompt(targets, 'explicit', 0, kind === 'regenerate' ? 'regenerate' : 'bill');

  return (
    <section className="patient-billing" aria-labelledby="patient-billing-title">
      <div className="patient-billing__head">
        <h2 id="patient-billing-title" className="billing-prompt__heading">
          {t('patients.detail.billing.invoices_title', { name })}
        </h2>
        <div className="patient-billing__actions">
          <Button onClick={() => bill(pending)} disabled={pending.length === 0 || billing.generating}>
            <ReceiptText aria-hidden="true" />
            {t('patients.detail.billing.header.bill_all')}
          </Button>
          <Button
            variant="outline"
            onClick={() => void sendUnsent()}
            disabled={unsent.length === 0}
            title={unsent.length === 0 ? t('billing.send.empty_title') : undefined}
          >
            <Mail aria-hidden="true" />
            {t('patients.detail.billing.header.send_unsent')}
          </Button>
          <Button
            variant="outline"
            onClick={() => void deposit.requestBulkDeposit(undepositedIds)}
            disabled={undeposited.isLoading || undepositedIds.length === 0 || deposit.isConfirming}
            title={nothingToDeposit ? t('billing.deposit.empty_title') : undefined}
          >
            <Upload aria-hidden="true" />
            {t('patients.detail.billing.header.deposit_undeposited')}
          </Button>
        </div>
      </div>
      {list.isLoading ? (
        <div className="patient-billing__grid" aria-busy="true">
          {[0, 1, 2, 3].map((i) => (
            <Skeleton key={i} style={{ height: '9rem' }} />
          ))}
        </div>
      ) : list.isError ? (
        <p className="form-error" role="alert">
          {t('sessions.list.error')}
        </p>
      ) : rows.length === 0 ? (
        <EmptyState icon={ReceiptText} title={t('patients.detail.billing.empty')} />
      ) : (
        <div className="patient-billing__grid">
          {rows.map((row) => (
            <InvoiceCard
              key={row.session_id}
              row={row}
              busy={billing.generating}
              depositing={deposit.isConfirming}
              sending={email.sendInProgressIds.has(row.session_id)}
              onSend={(target) => void email.handleSendInvoiceEmail(target)}
              onBill={(target, kind) => bill([target], kind)}
              onDeposit={(target) => void deposit.requestDeposit(depositTargetOf(target))}
            />
          ))}
        </div>
      )}
      <InvoiceGenerationDialogs billing={billing} />
      <PortalDepositDialog deposit={deposit} />
      <InvoiceEmailDialogs email={email} onReviewInvoice={reviewInvoice} />
    </section>
  );
}
