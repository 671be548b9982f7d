import { create } from 'zustand';

// The practitioner's answer to the usage-statistics question, kept in the
// page's local storage. Any other stored value, or none, means that no
// choice was made.
export const CONSENT_STORAGE_KEY = 'tolvarin.telemetry.consent';

export type ConsentChoice = 'granted' | 'denied';

export function readStoredConsent(): ConsentChoice | null {
  try {
    const stored = window.localStorage.getItem(CONSENT_STORAGE_KEY);
    return stored === 'granted' || stored === 'denied' ? stored : null;
  } catch {
    return null;
  }
}

interface ConsentState {
  consent: ConsentChoice | null;
  setConsent: (choice: ConsentChoice) => void;
  refresh: () => void;
}

export const telemetryConsentStore = create<ConsentState>((set) => ({
  consent: readStoredConsent(),
  setConsent: (choice) => {
    try {
      window.localStorage.setItem(CONSENT_STORAGE_KEY, choice);
    } catch {
      // Storage refused: the choice holds until the page closes.
    }
    set({ consent: choice });
  },
  refresh: () => set({ consent: readStoredConsent() }),
}));

// Whether reports and usage events may leave the page right now.
export function hasConsent(): boolean {
  return telemetryConsentStore.getState().consent === 'granted';
}
