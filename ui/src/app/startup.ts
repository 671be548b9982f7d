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

// How long the first render waits, at most, for what the start gate's first
// screen needs (below).
export const FIRST_SCREEN_WAIT_MS = 250;

// Resolves once every one of `needs` has settled (fulfilled or not), or once
// `limitMs` have passed, whichever comes first. The page renders for the
// first time then: the start gate's first screen (the sign-in, or the
// master password) is one render instead of three (the "Loading…" line,
// then the account's waiting line, then the dialog), each of which would
// hold the page's thread while the next answer waits behind it. When an
// answer is slow, the waiting lines show as before, `limitMs` after start.
export function whenFirstScreenCanShow(needs: Promise<unknown>[], limitMs: number = FIRST_SCREEN_WAIT_MS): Promise<void> {
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    void Promise.allSettled(needs).then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}
