import { PaymentMethodsCard } from './PaymentMethodsCard';

// The billing tab. The invoice settings cards come before the payment
// methods, which always close the tab.
export function BillingSettingsPanel() {
  return (
    <section id="settings-panel-billing" role="tabpanel" aria-labelledby="settings-tab-billing" className="stack-24">
      <PaymentMethodsCard />
    </section>
  );
}
