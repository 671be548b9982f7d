import { Font, pdf } from '@react-pdf/renderer';
import * as engine from 'pdfkit';
import Helvetica from 'pdfkit/standard-fonts/Helvetica';
import HelveticaBold from 'pdfkit/standard-fonts/HelveticaBold';
import type { InvoiceRenderItem } from '@/api/contract.gen';
import { invoicesApi } from '@/api/invoices';
import { INVOICE_FONT_FAMILY, InvoiceDocument } from './InvoiceDocument';

// The invoice renderer: loaded on demand with its PDF library, so that the
// first screen does not pay for it.

let invoiceFontsRegistered = false;

// The engine opens every document on Helvetica, and its bold face, before the
// invoice's own family applies; its browser build carries no font metrics of
// its own (its other builds register them themselves).
if (typeof engine.registerStdFonts === 'function') engine.registerStdFonts(Helvetica, HelveticaBold);

async function fontTexts(): Promise<[string, string]> {
  const system = await Promise.all([
    invoicesApi.readWindowsFont('calibri.ttf'),
    invoicesApi.readWindowsFont('calibrib.ttf'),
  ]).catch(() => null);
  if (system && system[0] && system[1]) return [system[0], system[1]];
  // The bundled faces share Calibri's metrics: lines break the same way.
  const bundled = await Promise.all([invoicesApi.readBundledInvoiceFont(false), invoicesApi.readBundledInvoiceFont(true)]);
  return [bundled[0], bundled[1]];
}

// Registers the invoice family once per page life; a failure is swallowed
// and the next render tries again.
export async function registerInvoiceFonts(): Promise<void> {
  if (invoiceFontsRegistered) return;
  try {
    const [regular, bold] = await fontTexts();
    if (!regular || !bold) return;
    Font.register({
      family: INVOICE_FONT_FAMILY,
      fonts: [
        { src: `data:font/ttf;base64,${regular}` },
        { src: `data:font/ttf;base64,${bold}`, fontWeight: 700 },
      ],
    });
    // Words are never cut with hyphens on an invoice.
    Font.registerHyphenationCallback((word) => [word]);
    invoiceFontsRegistered = true;
  } catch {
    // The render without the family fails and counts as a failed invoice.
  }
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

// One invoice as a PDF, in standard base64 with padding.
export async function renderInvoicePdf(item: InvoiceRenderItem): Promise<string> {
  await registerInvoiceFonts();
  if (!invoiceFontsRegistered) throw new Error('invoice fonts unavailable');
  const blob = await pdf(<InvoiceDocument item={item} />).toBlob();
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}

// For tests: the page's life starts again.
export function forgetInvoiceFonts(): void {
  invoiceFontsRegistered = false;
}
