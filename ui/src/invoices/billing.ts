import type { InvoiceGenerationResult, SessionProfile } from '@/api/contract.gen';
import type { SessionListItem } from '@/sessions/types';

export interface BillingPreflight {
  billable: SessionListItem[];
  missingTariff: SessionListItem[];
  // Billable rows whose patient has no e-mail address: invoiced all the same.
  missingEmail: SessionListItem[];
  libreofficeRequired: boolean;
}

// A row is billable when it has a tariff label: an invoice without a tariff
// has no amount.
export function classifyBillableSessions(
  rows: readonly SessionListItem[],
  useLibreoffice: boolean,
  patientsWithoutEmail: ReadonlySet<number> = new Set(),
): BillingPreflight {
  const billable: SessionListItem[] = [];
  const missingTariff: SessionListItem[] = [];
  for (const row of rows) {
    if (row.tariff_label && row.tariff_label.trim() !== '') billable.push(row);
    else missingTariff.push(row);
  }
  const missingEmail = billable.filter((row) => patientsWithoutEmail.has(row.patient_id));
  return { billable, missingTariff, missingEmail, libreofficeRequired: useLibreoffice };
}

// The patients whose e-mail address is empty or blank.
export function patientsWithoutEmail(patients: readonly { id: number; email?: string | null }[]): Set<number> {
  return new Set(patients.filter((p) => !p.email || p.email.trim() === '').map((p) => p.id));
}

export const KNOWN_WARNINGS = [
  'logo_path_unavailable',
  'signature_path_unavailable',
  'logo_replace_failed',
  'signature_replace_failed',
  'invoice_render_failed',
] as const;

// Each warning code once, in the order it first came.
export function uniqueWarnings(warnings: readonly string[]): string[] {
  return [...new Set(warnings)];
}

// The folder the recap opens: the result's folder, else its first file.
export function recapFolder(result: InvoiceGenerationResult | null): string | null {
  if (!result) return null;
  if (result.output_dir) return result.output_dir;
  return result.output_files[0] ?? null;
}

// The profile as the billing prompt lists it.
export function asListRow(p: SessionProfile): SessionListItem {
  return {
    session_id: p.id,
    patient_id: p.patient_id,
    patient_display_name: p.patient_display_name,
    date_start: p.date_start,
    payment_status: p.payment_status,
    tariff_label: p.tariff_label,
    tariff_amount_minor: p.tariff_amount_minor,
    currency: p.currency,
  } as SessionListItem;
}

// The list rows of the chosen sessions, in the order chosen: the rows at hand
// (the page shown), and for the others their profiles read one by one (a
// session deleted since is left out).
export async function rowsOfSessions(
  ids: Iterable<number>,
  atHand: readonly SessionListItem[],
  readProfile: (id: number) => Promise<SessionProfile>,
): Promise<SessionListItem[]> {
  const known = new Map(atHand.map((row) => [row.session_id, row]));
  const rows = await Promise.all(
    [...ids].map((id) => known.get(id) ?? readProfile(id).then(asListRow, () => null)),
  );
  return rows.filter((row): row is SessionListItem => row !== null);
}
