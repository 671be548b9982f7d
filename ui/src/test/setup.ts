import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';
import { CONSENT_STORAGE_KEY, telemetryConsentStore } from '@/telemetry/consent';

// Every test starts with the usage-statistics question already answered
// ("denied"), so that screens are not covered by it; tests of the question
// remove the stored choice and call `refresh`.
beforeEach(() => {
  window.localStorage.setItem(CONSENT_STORAGE_KEY, 'denied');
  telemetryConsentStore.getState().refresh();
});

afterEach(() => {
  cleanup();
});
