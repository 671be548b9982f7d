import { useQuery } from '@tanstack/react-query';
import { ArrowLeft, FileText, ReceiptText } from 'lucide-react';
import { Link, useParams } from 'react-router';
import type { SessionProfile } from '@/api/contract.gen';
import { invoicesApi } from '@/api/invoices';
import { sessionsApi } from '@/api/sessions';
import { Button, Card, EmptyState, PageHeader, Skeleton, toast } from '@/components/ui';
import { formatDateTime } from '@/i18n/dates';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { MoneyText, money, normalizeCurrency } from '@/money';
import type { SessionListItem } from '@/sessions/types';
import { BillingPromptDialog, BillingRecapDialog } from './BillingDialogs';
import { useInvoiceGeneration } from './useInvoiceGeneration';

export const sessionProfileKey = (id: string) => ['sessions', 'profile', id] as const;

function isInvoiced(p: SessionProfile): boolean {
  return p.billing_status === 'invoiced' || p.billing_status === 'paid' || !!p.invoice_number || !!p.invoice_file_path;
}

// The profile as the billing prompt lists it.
function asListRow(p: SessionProfile): SessionListItem {
  return {
    session_id: p.id,
    patient_id: p.patient_id,
    patient_display_name: p.patient_display_name,
    date_start: p.date_start,
    tariff_label: p.tariff_label,
    tariff_amount_minor: p.tariff_amount_minor,
    currency: p.currency,
  } as SessionListItem;
}

// "/sessions/:id": one session, its invoice and the way back to the list.
export function SessionProfileScreen() {
  const t = useT();
  const { id = '' } = useParams();
  const profile = useQuery({ queryKey: sessionProfileKey(id), queryFn: () => sessionsApi.getProfile(id) });
  const billing = useInvoiceGeneration(() => void profile.refetch());

  if (profile.isLoading) {
    return (
      <div className="screen" aria-busy="true">
        <p className="muted">{t('sessions.profile.loading')}</p>
        <Skeleton style={{ height: '8rem' }} />
      </div>
    );
  }
  if (!profile.data) {
    return (
      <div className="screen">
        <EmptyState icon={FileText} title={t('sessions.profile.load_error')} size="lg" />
      </div>
    );
  }
  const p = profile.data;
  const invoiced = isInvoiced(p);
  const minor = p.billed_amount_minor ?? p.tariff_amount_minor;
  const openInvoice = () =>
    invoicesApi.openFile(String(p.id)).catch(() => toast.error(translateNow('sessions.actions.open_invoice_error')));

  return (
    <div className="screen session-profile">
      <PageHeader
        title={p.patient_display_name}
        description={formatDateTime(p.date_start)}
        actions={
          <Button variant="outline" asChild>
            <Link to="/sessions">
              <ArrowLeft aria-hidden="true" />
              {t('sessions.profile.back')}
            </Link>
          </Button>
        }
      />
      <div className="session-profile__grid">
        <Card>
          <dl className="session-profile__facts">
            <div>
              <dt>{t('sessions.profile.status')}</dt>
              <dd>{t(`sessions.status.${p.status}`)}</dd>
            </div>
            <div>
              <dt>{t('sessions.profile.modality')}</dt>
              <dd>{t(`sessions.modality.${p.modality === 'remote' ? 'remote' : 'in_person'}`)}</dd>
            </div>
            <div>
              <dt>{t('sessions.profile.payment')}</dt>
              <dd>{t(`sessions.payment.${p.payment_status === 'paid' ? 'paid' : 'unpaid'}`)}</dd>
            </div>
            <div>
              <dt>{t('sessions.profile.tariff_amount')}</dt>
              <dd>{minor == null ? '—' : <MoneyText money={money(minor, normalizeCurrency(p.currency))} />}</dd>
            </div>
            <div>
              <dt>{t('sessions.profile.tariff')}</dt>
              <dd>{p.tariff_label ?? '—'}</dd>
            </div>
          </dl>
        </Card>
        <Card>
          <section aria-label={t('sessions.profile.invoice')} className="session-profile__invoice">
            <h2 className="billing-prompt__heading">{t('sessions.profile.invoice')}</h2>
            <p>
              {t(`sessions.billing_status.${p.billing_status === 'paid' || p.billing_status === 'invoiced' ? p.billing_status : 'pending'}`)}
              {p.invoice_number ? <strong className="tabular-nums"> · {p.invoice_number}</strong> : null}
            </p>
            <div className="billing-recap__actions">
              {invoiced ? (
                <Button variant="outline" onClick={() => void openInvoice()}>
                  <FileText aria-hidden="true" />
                  {t('sessions.actions.open_invoice')}
                </Button>
              ) : (
                <Button onClick={() => void billing.openPrompt([asListRow(p)])} disabled={billing.generating}>
                  <ReceiptText aria-hidden="true" />
                  {t('sessions.billing_prompt.confirm')}
                </Button>
              )}
            </div>
          </section>
        </Card>
      </div>
      <BillingPromptDialog
        state={billing.prompt}
        preflight={billing.preflight}
        onClose={billing.closePrompt}
        onConfirm={() => void billing.confirm()}
      />
      <BillingRecapDialog
        open={billing.result !== null}
        result={billing.result}
        onOpenFolder={billing.openFolder}
        onPreviewFirst={billing.previewFirst}
        onClose={billing.closeRecap}
      />
    </div>
  );
}
