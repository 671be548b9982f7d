import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterAll, afterEach, beforeEach } from 'vitest';
import { loadDictionary, SUPPORTED_LANGUAGES, useLanguageStore } from '@/i18n/i18n';
import { useAccountStore } from '@/stores/account';
import { CONSENT_STORAGE_KEY, telemetryConsentStore } from '@/telemetry/consent';

// Waiting for what a screen shows may take longer than a second on a busy
// machine (the test files run side by side).
configure({ asyncUtilTimeout: 15_000 });

// The page loads a dictionary when its language is first needed; tests
// switch languages at will and translate in either, so both are there
// before any test runs.
await Promise.all(SUPPORTED_LANGUAGES.map(loadDictionary));
useLanguageStore.setState({ ready: true });

// Every test starts with the usage-statistics question already answered
// ("denied"), so that screens are not covered by it; tests of the question
// remove the stored choice and call `refresh`.
const signedOut = useAccountStore.getState();

beforeEach(() => {
  window.localStorage.setItem(CONSENT_STORAGE_KEY, 'denied');
  // Every product tour counts as seen, so that none covers the screen under
  // test; tests of the tours remove the marks.
  for (const id of ['global', 'sessions', 'patient', 'activity']) window.localStorage.setItem(`tolvarin:tour:${id}:done`, '1');
  telemetryConsentStore.getState().refresh();
  // Each test starts signed out; the account gate reads the fake core.
  useAccountStore.setState(signedOut, true);
});

afterEach(() => {
  cleanup();
});

// A toast that closes as its screen unmounts finishes on a 200 ms timer; let
// it run while the page still exists, not after the file's environment is
// gone.
afterAll(async () => {
  await new Promise((resolve) => setTimeout(resolve, 250));
});
