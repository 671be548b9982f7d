import { invokeCommand } from './client';

export const transactionImportApi = {
  scan: <T = unknown>(csvContent: string) =>
    invokeCommand<T>('transaction_scan_csv', { input: { csv_content: csvContent } }),
  import: <T = unknown>(csvContent: string, resolutions: readonly unknown[]) =>
    invokeCommand<T>('transaction_import_csv', { input: { csv_content: csvContent, resolutions } }),
} as const;

export const appointmentImportApi = {
  scan: <T = unknown>(csvContent: string) => invokeCommand<T>('doctolib_scan_csv', { input: { csv_content: csvContent } }),
  import: <T = unknown>(input: Record<string, unknown>) => invokeCommand<T>('doctolib_import_csv', { input }),
} as const;
