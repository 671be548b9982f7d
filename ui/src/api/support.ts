import { invokeCommand, invokeRaw } from './client';

// What the interface reads of a diagnostics bundle: the folder just written.
export interface DiagnosticsBundle {
  bundle_dir: string;
  schema_version?: number;
  diagnostics_path?: string;
  logs?: unknown;
}

export const supportApi = {
  openSupportPage: (request: { locale: string }) => invokeCommand<null>('open_support_page', { ...request }),
  // These two answer their failures as plain texts: the callers read them raw.
  exportDiagnosticsBundle: () => invokeRaw<DiagnosticsBundle>('export_diagnostics_bundle'),
  setTelemetryConsent: (granted: boolean) => invokeRaw<null>('set_telemetry_consent', { granted }),
} as const;
