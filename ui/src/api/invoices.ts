import { invoke, parseNumericId, type CommandArgs } from './client';

export type InvoiceGenerationMode = 'final' | 'preview';

export type InvoiceMode = 'final' | 'preview' | (string & {});

export type SaveInvoicePdfRequest = CommandArgs<'save_invoice_pdf'> & { mode?: InvoiceMode };

export const invoicesApi = {
  generate: (sessionIds: readonly number[], mode: InvoiceGenerationMode = 'final') =>
    invoke('generate_invoices', { sessionIds: [...sessionIds], mode }),
  previewTemplate: () => invoke('preview_invoice'),
  prepareData: (sessionIds: readonly number[], mode: InvoiceGenerationMode = 'final') =>
    invoke('prepare_invoice_data', { sessionIds: [...sessionIds], mode }),
  preparePreviewData: () => invoke('prepare_preview_invoice_data'),
  savePdf: <T = unknown>(request: SaveInvoicePdfRequest) => invoke('save_invoice_pdf', { ...request }) as Promise<T>,
  readWindowsFont: (name: string) => invoke('read_windows_font', { name }),
  readBundledInvoiceFont: (bold: boolean) => invoke('read_bundled_invoice_font', { bold }),
  openFile: (sessionId: string) => invoke('open_invoice_file', { sessionId: parseNumericId(sessionId) }),
  openFilePath: (filePath: string) => invoke('open_file_path', { filePath }),
  cleanupOrphanInvoices: () => invoke('cleanup_orphan_invoices'),
  analyzePlan: (sessionIds: readonly number[]) => invoke('analyze_email_send_plan', { sessionIds: [...sessionIds] }),
  previewPatient: (request: CommandArgs<'preview_email_send_for_patient'>) =>
    invoke('preview_email_send_for_patient', { ...request }),
  enqueueEmailBatch: (request: CommandArgs<'enqueue_send_invoice_email'>) =>
    invoke('enqueue_send_invoice_email', { ...request }),
  sendInvoiceEmail: (sessionId: number, to?: string) => invoke('send_invoice_email', { sessionId, to }),
  getEmailSendJobs: () => invoke('get_email_send_jobs'),
  getEmailSendSummary: () => invoke('get_email_send_summary'),
  getEmailSendJob: (jobId: string) => invoke('get_email_send_job_status', { jobId }),
  getEmailTimeline: (sessionId: string) =>
    invoke('get_session_email_timeline', { sessionId: parseNumericId(sessionId) }),
} as const;

// The one command called without a command object (billing settings): the
// folder chosen in the native dialog; refused when it was cancelled.
export const pickOutputFolder = () => invoke('pick_output_folder');
