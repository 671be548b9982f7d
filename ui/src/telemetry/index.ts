// Error telemetry and product analytics of the interface, both governed by
// the practitioner's answer to the usage-statistics question.
export {
  addBreadcrumb,
  captureException,
  captureMessage,
  isErrorTelemetryRunning,
  startErrorTelemetry,
  type TelemetryContext,
  type TelemetryLevel,
} from './errorTelemetry';
export {
  analyticsFlagsStore,
  captureEvent,
  isProductAnalyticsRunning,
  newUiEnabled,
  onboardingVariant,
  showFirstActiveSurvey,
  startProductAnalytics,
  stopProductAnalytics,
  surveyStore,
} from './analytics';
export { CONSENT_STORAGE_KEY, hasConsent, readStoredConsent, telemetryConsentStore, type ConsentChoice } from './consent';
export { detectOs, isSensitiveKey } from './scrub';
