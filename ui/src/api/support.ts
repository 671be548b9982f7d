import type { DiagnosticsBundle } from './contract.gen';
import { invoke, invokeKeepingRefusal } from './client';

export type { DiagnosticsBundle };

export const supportApi = {
  openSupportPage: (request: { locale: string }) => invoke('open_support_page', { ...request }),
  // These two answer their failures as plain texts: the callers read them raw.
  exportDiagnosticsBundle: () => invokeKeepingRefusal('export_diagnostics_bundle'),
  setTelemetryConsent: (granted: boolean) => invokeKeepingRefusal('set_telemetry_consent', { granted }),
} as const;
