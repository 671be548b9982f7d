import { invoke, invokeCommand, parseNumericId } from './client';

export type InvoiceMode = 'final' | 'preview' | (string & {});

export interface SaveInvoicePdfRequest {
  sessionId: number;
  pdfBytes: number[] | Uint8Array;
  invoiceNumber: string;
  outputDir?: string | null;
  baseFilename?: string | null;
  mode?: InvoiceMode;
}

export const invoicesApi = {
  generate: <T = unknown>(sessionIds: readonly number[], mode: InvoiceMode = 'final') =>
    invokeCommand<T>('generate_invoices', { sessionIds, mode }),
  prepareData: <T = unknown>(sessionIds: readonly number[], mode: InvoiceMode = 'final') =>
    invokeCommand<T>('prepare_invoice_data', { sessionIds, mode }),
  preparePreviewData: <T = unknown>() => invokeCommand<T>('prepare_preview_invoice_data'),
  savePdf: <T = unknown>(request: SaveInvoicePdfRequest) =>
    invokeCommand<T>('save_invoice_pdf', { ...request } as Record<string, unknown>),
  readWindowsFont: <T = unknown>(name: string) => invokeCommand<T>('read_windows_font', { name }),
  readBundledInvoiceFont: <T = unknown>(bold: boolean) => invokeCommand<T>('read_bundled_invoice_font', { bold }),
  openFile: (sessionId: string) => invokeCommand<null>('open_invoice_file', { sessionId: parseNumericId(sessionId) }),
  openFilePath: (filePath: string) => invokeCommand<null>('open_file_path', { filePath }),
  cleanupOrphanInvoices: () => invokeCommand<number>('cleanup_orphan_invoices'),
  analyzePlan: <T = unknown>(sessionIds: readonly number[]) => invokeCommand<T>('analyze_email_send_plan', { sessionIds }),
  previewPatient: <T = unknown>(request: {
    patientId: number;
    sessionIds: readonly number[];
    includePriorUnsent: boolean;
    autoGenerateMissing: boolean;
    sendMode: string;
  }) => invokeCommand<T>('preview_email_send_for_patient', { ...request }),
  enqueueEmailBatch: <T = unknown>(request: {
    sessionIds: readonly number[];
    sendMode: string;
    includePriorUnsent: boolean;
    autoGenerateMissing: boolean;
  }) => invokeCommand<T>('enqueue_send_invoice_email', { ...request }),
  getEmailTimeline: <T = unknown>(sessionId: string) =>
    invokeCommand<T>('get_session_email_timeline', { sessionId: parseNumericId(sessionId) }),
} as const;

// The one command called without a command object (billing settings): the
// folder chosen in the native dialog; refused when it was cancelled.
export const pickOutputFolder = () => invoke('pick_output_folder');
