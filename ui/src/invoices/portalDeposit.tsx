import { Info } from 'lucide-react';
import { useCallback, useState } from 'react';
import type { PortalDepositPlan } from '@/api/contract.gen';
import { isVariant } from '@/api/errors';
import { portalApi } from '@/api/portal';
import { DialogActions, Modal, toast } from '@/components/ui';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import type { SessionListItem } from '@/sessions/types';

// One invoice to deposit, as the core's upload takes it.
export interface DepositTarget {
  patientId: number;
  pdfPath: string;
  invoiceRef: string;
  amountMinor: number;
  currency: string;
  sessionDate: string;
  sessionId: number;
}

type SessionInvoice = Pick<
  SessionListItem,
  | 'session_id'
  | 'patient_id'
  | 'invoice_file_path'
  | 'invoice_number'
  | 'billed_amount_minor'
  | 'tariff_amount_minor'
  | 'currency'
  | 'date_start'
>;

// A session whose invoice can be deposited: it has both a file and a number.
export function hasDepositableInvoice(row: Pick<SessionListItem, 'invoice_file_path' | 'invoice_number'>): boolean {
  return Boolean(row.invoice_file_path) && Boolean(row.invoice_number);
}

// Deposits are in euros only; a session without a currency counts as euros.
export function isEuroSession(row: { currency?: string | null }): boolean {
  return (row.currency || 'EUR') === 'EUR';
}

export function depositTargetOf(row: SessionInvoice): DepositTarget {
  return {
    patientId: row.patient_id,
    pdfPath: row.invoice_file_path ?? '',
    invoiceRef: row.invoice_number ?? '',
    amountMinor: row.billed_amount_minor ?? row.tariff_amount_minor ?? 0,
    currency: row.currency || 'EUR',
    sessionDate: row.date_start.split('T')[0] ?? '',
    sessionId: row.session_id,
  };
}

type Pending = { kind: 'single'; target: DepositTarget } | { kind: 'bulk'; sessionIds: readonly number[] };

// Preview, then confirm: the counts of what a deposit will put on the portal
// (and which spaces it will open) are shown before anything is sent.
export function usePortalDeposit() {
  const [pending, setPending] = useState<Pending | null>(null);
  const [plan, setPlan] = useState<PortalDepositPlan | null>(null);
  const [isConfirming, setConfirming] = useState(false);

  const request = useCallback(async (next: Pending, ids: readonly number[]) => {
    try {
      const preview = await portalApi.previewDeposit(ids);
      setPending(next);
      setPlan(preview);
    } catch {
      setPending(null);
      setPlan(null);
      toast.error(translateNow('patients.detail.billing.invoice.portal_error'));
    }
  }, []);

  const requestDeposit = useCallback(
    (target: DepositTarget) => request({ kind: 'single', target }, [target.sessionId]),
    [request],
  );
  const requestBulkDeposit = useCallback(
    (sessionIds: readonly number[]) => request({ kind: 'bulk', sessionIds }, sessionIds),
    [request],
  );

  const cancel = useCallback(() => {
    setPending(null);
    setPlan(null);
  }, []);

  const confirm = async () => {
    if (!pending) return;
    setConfirming(true);
    try {
      if (pending.kind === 'single') {
        const { patientId, pdfPath, invoiceRef, amountMinor, currency, sessionDate } = pending.target;
        await portalApi.uploadInvoice(patientId, pdfPath, invoiceRef, amountMinor, currency, sessionDate);
        toast.success(translateNow('patients.detail.billing.invoice.portal_success'));
      } else {
        const summary = await portalApi.uploadInvoicesBulk(pending.sessionIds);
        if (summary.failed > 0 || summary.skipped > 0) {
          toast.warning(
            translateNow('sessions.bulk.deposit.partial', {
              deposited: summary.deposited,
              skipped: summary.skipped,
              failed: summary.failed,
            }),
          );
        } else {
          toast.success(translateNow('sessions.bulk.deposit.success', { count: summary.deposited }));
        }
      }
      setPending(null);
      setPlan(null);
    } catch (error) {
      toast.error(
        translateNow(isVariant(error, 'Unauthorized') ? 'account.error.unauthorized' : 'patients.detail.billing.invoice.portal_error'),
      );
    } finally {
      setConfirming(false);
    }
  };

  return { open: pending !== null, plan, isConfirming, requestDeposit, requestBulkDeposit, confirm, cancel };
}

export type PortalDeposit = ReturnType<typeof usePortalDeposit>;

export interface PortalDepositConfirmDialogProps {
  open: boolean;
  plan: PortalDepositPlan | null;
  isConfirming: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function PortalDepositConfirmDialog({ open, plan, isConfirming, onConfirm, onCancel }: PortalDepositConfirmDialogProps) {
  const t = useT();
  const spaces = plan?.spaces_to_create ?? 0;
  const firstNew = plan?.patients.find((p) => p.will_create_space)?.patient_name ?? '';
  return (
    <Modal
      isOpen={open}
      onClose={onCancel}
      size="sm"
      title={t('invoice.portal_deposit.confirm.title')}
      dismissible={!isConfirming}
      footer={
        <DialogActions
          onCancel={onCancel}
          onConfirm={onConfirm}
          confirmLabel={t('invoice.portal_deposit.confirm.action')}
          isSubmitting={isConfirming}
        />
      }
    >
      <div className="stack-12">
        <p className="portal-deposit__counts">
          {t('invoice.portal_deposit.confirm.counts', { deposits: plan?.deposit_count ?? 0, spaces })}
        </p>
        {spaces > 0 ? (
          <p className="portal-deposit__note muted">
            <Info aria-hidden="true" />
            <span>
              {spaces === 1
                ? t('invoice.portal_deposit.confirm.space_created_one', { name: firstNew })
                : t('invoice.portal_deposit.confirm.space_created_many', { count: spaces })}
            </span>
          </p>
        ) : null}
        <p className="billing-notice" role="note">
          {t('invoice.immutability.notice')}
        </p>
      </div>
    </Modal>
  );
}

// The dialog of a deposit hook.
export function PortalDepositDialog({ deposit }: { deposit: PortalDeposit }) {
  return (
    <PortalDepositConfirmDialog
      open={deposit.open}
      plan={deposit.plan}
      isConfirming={deposit.isConfirming}
      onConfirm={() => void deposit.confirm()}
      onCancel={deposit.cancel}
    />
  );
}
