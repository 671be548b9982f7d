import { supportApi } from '@/api/support';
import { captureEvent, showFirstActiveSurvey, startProductAnalytics, stopProductAnalytics } from './analytics';
import { buildAnalyticsSettings } from './config';
import type { ConsentChoice } from './consent';

// Tells the core the practitioner's choice: its own error telemetry sends
// nothing until it hears "granted". A refusal is only logged.
export function sendConsentToCore(choice: ConsentChoice): Promise<void> {
  return supportApi.setTelemetryConsent(choice === 'granted').then(
    () => undefined,
    (error: unknown) => console.warn('Failed to propagate telemetry consent to core:', error),
  );
}

// Starts product analytics and, once it runs, shows the first survey that
// applies. Used at page start and on coming online.
export async function startAnalyticsWithSurvey(online: boolean): Promise<void> {
  if (await startProductAnalytics(buildAnalyticsSettings(), online)) await showFirstActiveSurvey();
}

// A choice seen by the root layout (stored at start, or just made): product
// analytics follows it, the core hears it, and the change is counted once
// the analytics client runs (a denial is never counted: nothing leaves
// without consent).
export async function applyConsentChoice(choice: ConsentChoice, online: boolean = navigator.onLine): Promise<void> {
  let started: Promise<boolean> = Promise.resolve(false);
  if (choice === 'granted') started = startProductAnalytics(buildAnalyticsSettings(), online);
  else stopProductAnalytics();
  const told = sendConsentToCore(choice);
  await started;
  captureEvent('telemetry_consent_changed', { consent: choice, source: 'dialog' });
  await told;
}
