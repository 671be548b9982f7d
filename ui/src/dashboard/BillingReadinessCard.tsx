import { Circle, CircleCheck, ReceiptText } from 'lucide-react';
import { Link } from 'react-router';
import { Card } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useInvoiceSettings } from '@/settings/billing/useInvoiceSettings';
import { useTariffs } from '@/tariffs/useTariffs';
import { billingReadinessSteps } from './dashboard';

// The billing set-up steps still missing; nothing once all are done, while
// loading, or when the tariffs cannot be read.
export function BillingReadinessCard() {
  const t = useT();
  const { tariffs, isLoading: tariffsLoading, isError } = useTariffs();
  const { settings, isLoading: settingsLoading } = useInvoiceSettingsState();
  if (tariffsLoading || settingsLoading || isError) return null;
  const steps = billingReadinessSteps(tariffs, settings);
  if (steps.every((step) => step.done)) return null;
  return (
    <Card padding="spacious" className="readiness">
      <div className="readiness__head">
        <span className="readiness__chip" aria-hidden="true">
          <ReceiptText width={20} height={20} />
        </span>
        <div>
          <h2 className="card__title">{t('dashboard.billing_readiness.title')}</h2>
          <p className="muted small">{t('dashboard.billing_readiness.subtitle')}</p>
        </div>
      </div>
      <ul className="readiness__steps">
        {steps.map((step) => (
          <li key={step.key} className={step.done ? 'readiness__step readiness__step--done' : 'readiness__step'}>
            {step.done ? (
              <CircleCheck className="readiness__done-icon" width={18} height={18} aria-hidden="true" />
            ) : (
              <Circle width={18} height={18} aria-hidden="true" />
            )}
            <span className="readiness__label">{t(`dashboard.billing_readiness.${step.key}`)}</span>
            {step.done ? null : (
              <Link className="readiness__link" to={`/settings?tab=${step.tab}`}>
                {t('dashboard.billing_readiness.configure')}
              </Link>
            )}
          </li>
        ))}
      </ul>
    </Card>
  );
}

function useInvoiceSettingsState() {
  const query = useInvoiceSettings();
  return { settings: query.invoiceSettings, isLoading: query.isLoading };
}
