import { invoke, invokeRaw, isInShell } from './client';
import type {
  DoctolibImportInput,
  DoctolibImportResult,
  DoctolibPatientConflict,
  DoctolibPatientResolution,
  DoctolibScanResult,
  PatientMergeEvent,
  TransactionImportResult,
  TransactionResolutionInput,
  TransactionRowMatch,
  TransactionScanResult,
} from './contract.gen';

export type {
  DoctolibImportInput,
  DoctolibImportResult,
  DoctolibPatientConflict,
  DoctolibPatientResolution,
  DoctolibScanResult,
  PatientMergeEvent,
  TransactionImportResult,
  TransactionResolutionInput,
  TransactionRowMatch,
  TransactionScanResult,
};

// The two scans and the transaction import are refused with a plain text
// (the core's display text, such as "Validation error: Required CSV column
// not found. Expected one of: …"); the appointment import with the usual
// error object.
export const appointmentImportApi = {
  scan: (csvContent: string): Promise<DoctolibScanResult> =>
    invoke('doctolib_scan_csv', { input: { csv_content: csvContent } }),
  import: (input: DoctolibImportInput): Promise<DoctolibImportResult> => invoke('doctolib_import_csv', { input }),
} as const;

export const transactionImportApi = {
  scan: (csvContent: string): Promise<TransactionScanResult> =>
    invoke('transaction_scan_csv', { input: { csv_content: csvContent } }),
  import: (csvContent: string, resolutions: TransactionResolutionInput[]): Promise<TransactionImportResult> =>
    invoke('transaction_import_csv', { input: { csv_content: csvContent, resolutions } }),
} as const;

export const mergeHistoryApi = {
  list: (patientId: number): Promise<PatientMergeEvent[]> => invoke('list_patient_merge_events', { patientId }),
} as const;

// The booking platform's help on exporting the appointment history, opened
// in the system's browser.
export const IMPORT_HELP_URL = 'https://pro.doctolib.fr';

export async function openImportHelp(): Promise<void> {
  if (isInShell()) await invokeRaw('plugin:opener|open_url', { url: IMPORT_HELP_URL }).catch(() => {});
}
