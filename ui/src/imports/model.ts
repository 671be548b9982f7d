import type { DoctolibPatientConflict, DoctolibPatientResolution, DoctolibScanResult, TransactionScanResult } from '@/api/imports';
import type { TariffRow } from '@/api/tariffs';
import { DEFAULT_CANCELLATION_TARIFF_ID } from '@/tariffs/model';

// The rules of the two import wizards, apart from their screens.

// ---- files ------------------------------------------------------------------

// A chosen file's text: UTF-8, unless that reading holds a NUL character, in
// which case the export was UTF-16 little-endian; a leading byte-order mark
// is dropped either way.
export function decodeImportBytes(bytes: Uint8Array): string {
  let text = new TextDecoder('utf-8').decode(bytes);
  if (text.includes('\u0000')) text = new TextDecoder('utf-16le').decode(bytes);
  return text.startsWith('\uFEFF') ? text.slice(1) : text;
}

export async function readImportFile(file: File): Promise<string> {
  return decodeImportBytes(new Uint8Array(await file.arrayBuffer()));
}

// "12.5 KB" or "1.2 MB" (one decimal).
export function formatFileSize(bytes: number): string {
  const kb = bytes / 1024;
  if (kb < 1024) return `${kb.toFixed(1)} KB`;
  return `${(kb / 1024).toFixed(1)} MB`;
}

// The text of a failed call, whatever its form.
export function failureText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string') return error;
  return JSON.stringify(error);
}

export const WRONG_FORMAT_MARK = 'Required CSV column not found';

// ---- tariffs ----------------------------------------------------------------

export interface TariffGroups {
  standard: TariffRow[];
  cancellation: TariffRow[];
}

export function tariffGroups(tariffs: readonly TariffRow[]): TariffGroups {
  return {
    standard: tariffs.filter((t) => t.is_active && !t.is_cancellation),
    cancellation: tariffs.filter((t) => t.is_active && t.is_cancellation),
  };
}

export interface TariffSelections {
  honored: string;
  noShow: string;
  cancelled: string;
}

export const EMPTY_SELECTIONS: TariffSelections = { honored: '', noShow: '', cancelled: '' };

// Each empty selection takes its default: honoured = the default standard
// tariff, else the first; no-show = the default cancellation tariff, else the
// first; early cancellation = the seeded cancellation tariff, else the first.
export function defaultSelections(current: TariffSelections, groups: TariffGroups): TariffSelections {
  const id = (t: TariffRow | undefined) => (t ? String(t.id) : '');
  return {
    honored: current.honored || id(groups.standard.find((t) => t.is_default) ?? groups.standard[0]),
    noShow: current.noShow || id(groups.cancellation.find((t) => t.is_default) ?? groups.cancellation[0]),
    cancelled:
      current.cancelled ||
      id(groups.cancellation.find((t) => t.legacy_id === DEFAULT_CANCELLATION_TARIFF_ID) ?? groups.cancellation[0]),
  };
}

// ---- appointment scan and decisions -----------------------------------------

export type Resolutions = Map<string, DoctolibPatientResolution>;

// One decision per conflict, keyed by the file's patient (a later conflict of
// the same patient replaces an earlier one): merge into the match, the
// register's values kept when the two disagree.
export function initialResolutions(conflicts: readonly DoctolibPatientConflict[]): Resolutions {
  const out: Resolutions = new Map();
  for (const c of conflicts) {
    out.set(c.csv_patient_id, {
      csv_patient_id: c.csv_patient_id,
      action: 'merge',
      existing_patient_id: c.existing_patient_id,
      data_source: c.has_data_conflict ? 'tolvarni' : null,
      merge_kind: c.auto_merge ? 'auto' : 'manual',
    });
  }
  return out;
}

export function manualConflictCount(scan: DoctolibScanResult): number {
  return scan.conflicts.filter((c) => !c.auto_merge).length;
}

export function appointmentsToImport(scan: DoctolibScanResult): number {
  return Math.max(0, scan.total_rows - scan.upcoming_rows - manualConflictCount(scan));
}

export type ComparedField = 'email' | 'phone';
export const COMPARED_FIELDS: readonly { key: ComparedField; label: string }[] = [
  { key: 'email', label: 'Email' },
  { key: 'phone', label: 'Téléphone' },
];

const present = (value: string) => value !== '' && value !== '—';

export interface FieldComparison {
  key: ComparedField;
  label: string;
  csv: string;
  local: string;
  differs: boolean;
  // The value kept after a merge and the side it comes from (null: both
  // sides agree or both are empty).
  kept: string;
  keptFrom: 'csv' | 'local' | null;
}

export function compareFields(conflict: DoctolibPatientConflict, dataSource: string | null | undefined): FieldComparison[] {
  return COMPARED_FIELDS.map(({ key, label }) => {
    const csv = (key === 'email' ? conflict.csv_email : conflict.csv_phone) ?? '';
    const local = (key === 'email' ? conflict.existing_email : conflict.existing_phone) ?? '';
    const differs = present(csv) && present(local) && csv !== local;
    if (csv === local) return { key, label, csv, local, differs, kept: csv, keptFrom: null };
    if (!present(csv)) return { key, label, csv, local, differs, kept: local, keptFrom: present(local) ? 'local' : null };
    if (!present(local)) return { key, label, csv, local, differs, kept: csv, keptFrom: 'csv' };
    return dataSource === 'csv'
      ? { key, label, csv, local, differs, kept: csv, keptFrom: 'csv' }
      : { key, label, csv, local, differs, kept: local, keptFrom: 'local' };
  });
}

export function mergeResolution(conflict: DoctolibPatientConflict, current: DoctolibPatientResolution | undefined): DoctolibPatientResolution {
  return {
    ...(current ?? { csv_patient_id: conflict.csv_patient_id, merge_kind: 'manual' }),
    csv_patient_id: conflict.csv_patient_id,
    action: 'merge',
    existing_patient_id: conflict.existing_patient_id,
    data_source: current?.data_source ?? 'tolvarni',
  };
}

export function createResolution(conflict: DoctolibPatientConflict, current: DoctolibPatientResolution | undefined): DoctolibPatientResolution {
  return {
    ...(current ?? { merge_kind: 'manual' }),
    csv_patient_id: conflict.csv_patient_id,
    action: 'create_new',
    existing_patient_id: null,
    data_source: null,
  };
}

export function switchedDataSource(current: string | null | undefined): string {
  return current === 'csv' ? 'tolvarni' : 'csv';
}

// ---- transactions -----------------------------------------------------------

export function unresolvedAmbiguities(scan: TransactionScanResult, choices: ReadonlyMap<number, number>): boolean {
  return scan.rows.some((row) => row.match_status === 'ambiguous' && !choices.has(row.row_num));
}

export function transactionChoices(scan: TransactionScanResult, choices: ReadonlyMap<number, number>) {
  return scan.rows
    .filter((row) => row.match_status === 'ambiguous' && choices.has(row.row_num))
    .map((row) => ({ row_num: row.row_num, session_id: choices.get(row.row_num) as number }));
}
