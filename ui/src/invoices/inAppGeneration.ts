import type { InvoiceGenerationResult, InvoiceRenderItem } from '@/api/contract.gen';
import { asOneBatch } from '@/api/client';
import { invoicesApi } from '@/api/invoices';

// The invoices drawn by the interface itself: the core prepares each
// session's data, the page renders the PDF, the core writes it and issues the
// number. A session whose rendering fails consumes no number.

// With the first session that got its invoice, for the recap's preview.
export type InAppResult = Omit<InvoiceGenerationResult, 'missing_fields'> & { firstSessionId: number | null };

type Renderer = (item: InvoiceRenderItem) => Promise<string>;

const loadRenderer = async (): Promise<Renderer> => (await import('./pdf/render')).renderInvoicePdf;

function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : path;
}

// The deepest folder that holds every one of the files.
export function commonOutputFolder(paths: readonly string[]): string {
  if (paths.length === 0) return '';
  const folders = paths.map(folderOf);
  const first = folders[0] ?? '';
  let candidate = first.replaceAll('\\', '/');
  for (const folder of folders.slice(1).map((f) => f.replaceAll('\\', '/'))) {
    while (folder !== candidate && !folder.startsWith(`${candidate}/`)) {
      const cut = candidate.lastIndexOf('/');
      if (cut <= 0) break;
      candidate = candidate.slice(0, cut);
    }
  }
  return first.slice(0, candidate.length);
}

// The screens read what the batch changed once, when it ends.
export function generateInvoicesInApp(sessionIds: readonly number[], render: Renderer | null = null): Promise<InAppResult> {
  return asOneBatch(() => drawAndSave(sessionIds, render));
}

async function drawAndSave(sessionIds: readonly number[], render: Renderer | null): Promise<InAppResult> {
  // A refusal here (a session without a tariff, a locked database) ends the
  // batch before anything is written.
  await invoicesApi.prepareData(sessionIds, 'preview');
  const renderInvoice = render ?? (await loadRenderer());
  const outputFiles: string[] = [];
  const invoiceNumbers: string[] = [];
  let failed = false;
  let firstSessionId: number | null = null;
  for (const sessionId of sessionIds) {
    try {
      const [item] = await invoicesApi.prepareData([sessionId], 'final');
      if (!item) throw new Error('no invoice data');
      const pdfBytes = await renderInvoice(item);
      const path = await invoicesApi.savePdf<string>({
        sessionId: item.session_id,
        pdfBytes,
        invoiceNumber: item.invoice_number,
        outputDir: item.output_dir,
        baseFilename: item.base_filename,
        mode: 'final',
      });
      outputFiles.push(path);
      invoiceNumbers.push(item.invoice_number);
      firstSessionId ??= sessionId;
    } catch (error) {
      failed = true;
      console.error('invoice generation failed for session', sessionId, error);
    }
  }
  return {
    generated_count: outputFiles.length,
    output_files: outputFiles,
    output_dir: commonOutputFolder(outputFiles),
    invoice_numbers: invoiceNumbers,
    warnings: failed ? ['invoice_render_failed'] : [],
    firstSessionId,
  };
}

// A preview's result, with the drawn PDF (base64) when the page shows it
// itself rather than the system's viewer.
export type SamplePreview = InvoiceGenerationResult & { inlinePdf?: string };

// The settings' preview drawn by the page: a made-up session numbered with the
// next number (nothing reserved), saved as a preview file, then opened in the
// system's PDF viewer, or handed back for the page to show (`inline`).
export async function previewSampleInvoiceInApp(
  render: Renderer | null = null,
  { inline = false }: { inline?: boolean } = {},
): Promise<SamplePreview> {
  const item = await invoicesApi.preparePreviewData();
  const pdfBytes = await (render ?? (await loadRenderer()))(item);
  const path = await invoicesApi.savePdf<string>({
    sessionId: 0,
    pdfBytes,
    invoiceNumber: item.invoice_number,
    outputDir: item.output_dir,
    baseFilename: item.base_filename,
    mode: 'preview',
  });
  if (!inline) await invoicesApi.openFilePath(path);
  return {
    generated_count: 1,
    output_files: [path],
    output_dir: item.output_dir,
    warnings: [],
    missing_fields: [],
    invoice_numbers: [item.invoice_number],
    ...(inline ? { inlinePdf: pdfBytes } : {}),
  };
}

// The first invoice of a recap rendered again for the inline preview.
export async function previewInvoiceInApp(sessionId: number, render: Renderer | null = null): Promise<string | null> {
  const [item] = await invoicesApi.prepareData([sessionId], 'preview');
  if (!item) return null;
  return (render ?? (await loadRenderer()))(item);
}
