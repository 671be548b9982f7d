import { invoke } from './client';

export const transactionImportApi = {
  scan: <T = unknown>(csvContent: string) =>
    invoke('transaction_scan_csv', { input: { csv_content: csvContent } }) as Promise<T>,
  import: <T = unknown>(csvContent: string, resolutions: readonly unknown[]) =>
    invoke('transaction_import_csv', { input: { csv_content: csvContent, resolutions } }) as Promise<T>,
} as const;

export const appointmentImportApi = {
  scan: <T = unknown>(csvContent: string) =>
    invoke('doctolib_scan_csv', { input: { csv_content: csvContent } }) as Promise<T>,
  import: <T = unknown>(input: Record<string, unknown>) => invoke('doctolib_import_csv', { input }) as Promise<T>,
} as const;
