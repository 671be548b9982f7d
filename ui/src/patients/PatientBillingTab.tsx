import type { UseQueryResult } from '@tanstack/react-query';
import type { Patient, PatientBillingSummary } from '@/api/contract.gen';
import { Button, Card, StatCard } from '@/components/ui';
import { useT } from '@/i18n/react';
import { MoneyText, toMoney, useFormatters } from '@/money';
import { PatientInvoiceList } from './PatientInvoiceList';

// The billing tab: its figures — what was invoiced, collected and is still
// pending, each in its own currency (a patient billed in two currencies gets
// one line per currency, never one added figure), and the sessions to bill —
// above the patient's invoices.
export function PatientBillingTab({
  patient,
  summary,
}: {
  patient: Patient;
  summary: UseQueryResult<PatientBillingSummary>;
}) {
  return (
    <div className="patient-billing">
      <PatientBillingKpis summary={summary} />
      <PatientInvoiceList patient={patient} />
    </div>
  );
}

type AmountOf = (c: PatientBillingSummary['per_currency'][number]) => number;

function Amounts({ summary, amount }: { summary: PatientBillingSummary | undefined; amount: AmountOf }) {
  const rows = summary?.per_currency ?? [];
  if (rows.length === 0) return <MoneyText money={toMoney(0, 'EUR')} />;
  return (
    <span className="patient-billing__amounts">
      {rows.map((row) => (
        <MoneyText key={row.currency} money={toMoney(amount(row), row.currency)} />
      ))}
    </span>
  );
}

export function PatientBillingKpis({ summary }: { summary: UseQueryResult<PatientBillingSummary> }) {
  const t = useT();
  const { number } = useFormatters();
  if (summary.isError) {
    return (
      <Card className="patient-billing__error">
        <p>{t('patients.detail.billing.error')}</p>
        <Button variant="outline" size="sm" onClick={() => void summary.refetch()}>
          {t('common.retry')}
        </Button>
      </Card>
    );
  }
  const data = summary.data;
  const loading = summary.isLoading;
  const pending = (data?.per_currency ?? []).some((row) => row.unpaid_amount > 0);
  const toBill = data?.sessions_to_bill ?? 0;
  return (
    <div className="patient-billing__kpis">
      <StatCard
        label={t('patients.detail.billing.kpi.invoiced')}
        loading={loading}
        value={<Amounts summary={data} amount={(row) => row.revenue_total + row.unpaid_amount} />}
      />
      <StatCard
        label={t('patients.detail.billing.kpi.collected')}
        loading={loading}
        value={<Amounts summary={data} amount={(row) => row.revenue_total} />}
      />
      <StatCard
        label={t('patients.detail.billing.kpi.pending')}
        loading={loading}
        tone={pending ? 'warning' : 'default'}
        value={
          <span className={pending ? 'patient-billing__figure--warning' : undefined}>
            <Amounts summary={data} amount={(row) => row.unpaid_amount} />
          </span>
        }
      />
      <StatCard
        label={t('patients.detail.billing.kpi.to_bill')}
        loading={loading}
        tone={toBill > 0 ? 'warning' : 'default'}
        value={<span className={toBill > 0 ? 'patient-billing__figure--warning' : undefined}>{number(toBill)}</span>}
      />
    </div>
  );
}
