import { settingsApi } from '@/api/settings';
import { currentLanguage } from '@/i18n/i18n';
import { readStoredConsent, startErrorTelemetry, stopProductAnalytics } from '@/telemetry';
import { sendConsentToCore, startAnalyticsWithSurvey } from '@/telemetry/applyConsent';

// Page start, before the first render and without waiting for the core:
// error telemetry, the stored language to the core, the stored consent to
// the core, product analytics when the choice is "granted", then the online
// and offline listeners. Returns the removal of the listeners (for tests).
export function startPage(online: boolean = navigator.onLine): () => void {
  startErrorTelemetry(online);

  settingsApi.setLocale(currentLanguage()).catch((error: unknown) => {
    console.warn('Failed to set app locale at startup', error);
  });

  const stored = readStoredConsent();
  if (stored) void sendConsentToCore(stored);
  if (stored === 'granted') void startAnalyticsWithSurvey(online);

  const onOnline = () => {
    startErrorTelemetry(true);
    if (readStoredConsent() === 'granted') void startAnalyticsWithSurvey(true);
  };
  const onOffline = () => {
    startErrorTelemetry(false);
    stopProductAnalytics();
  };
  window.addEventListener('online', onOnline);
  window.addEventListener('offline', onOffline);
  return () => {
    window.removeEventListener('online', onOnline);
    window.removeEventListener('offline', onOffline);
  };
}
