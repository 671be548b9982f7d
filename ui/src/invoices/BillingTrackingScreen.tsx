import { SessionsScreen } from '@/sessions/SessionsScreen';

// The sessions not invoiced yet, opened on the paid ones.
export function BillingTrackingScreen() {
  return (
    <SessionsScreen
      titleKey="billing_tracking.title"
      subtitleKey="billing_tracking.subtitle"
      showAddButton={false}
      initialFilters={{ paymentStatus: 'paid' }}
      fixedBillingStatus="pending"
    />
  );
}
