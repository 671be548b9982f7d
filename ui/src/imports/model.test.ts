import { describe, expect, it } from 'vitest';
import type { DoctolibPatientConflict } from '@/api/imports';
import { tariffRow } from '@/test/rows';
import {
  compareFields,
  decodeImportBytes,
  defaultSelections,
  EMPTY_SELECTIONS,
  formatFileSize,
  initialResolutions,
  switchedDataSource,
  tariffGroups,
  transactionChoices,
  unresolvedAmbiguities,
} from './model';

function conflict(changes: Partial<DoctolibPatientConflict> = {}): DoctolibPatientConflict {
  return {
    csv_patient_id: 'D-1',
    csv_first_name: 'Élodie',
    csv_last_name: 'LEFÈVRE',
    csv_birth_date: '1980-03-05',
    csv_email: 'elodie@x.fr',
    csv_phone: null,
    existing_patient_id: 7,
    existing_first_name: 'Élodie',
    existing_last_name: 'LEFÈVRE',
    existing_birth_date: '1980-03-05',
    existing_email: 'e.lefevre@y.fr',
    existing_phone: '0611',
    has_data_conflict: true,
    auto_merge: false,
    matched_by_doctolib_id: false,
    ...changes,
  };
}

describe('reading a chosen file', () => {
  const header = 'Date de début;Statut\n';
  it('reads UTF-8 with or without a byte-order mark, and UTF-16 little-endian', () => {
    const utf8 = new TextEncoder().encode(header);
    expect(decodeImportBytes(utf8)).toBe(header);
    expect(decodeImportBytes(new Uint8Array([0xef, 0xbb, 0xbf, ...utf8]))).toBe(header);
    const utf16 = new Uint8Array(2 + header.length * 2);
    utf16.set([0xff, 0xfe]);
    for (let i = 0; i < header.length; i += 1) {
      const code = header.charCodeAt(i);
      utf16[2 + 2 * i] = code & 0xff;
      utf16[3 + 2 * i] = code >> 8;
    }
    expect(decodeImportBytes(utf16)).toBe(header);
  });

  it('writes sizes in KB below a megabyte, else in MB', () => {
    expect(formatFileSize(512)).toBe('0.5 KB');
    expect(formatFileSize(1024 * 1023)).toBe('1023.0 KB');
    expect(formatFileSize(3 * 1024 * 1024 + 200 * 1024)).toBe('3.2 MB');
  });
});

describe('tariff defaults', () => {
  it('take the default tariffs of each group, the seeded cancellation tariff for early cancellations', () => {
    const tariffs = [
      tariffRow({ id: 1, is_default: false }),
      tariffRow({ id: 2, is_default: true }),
      tariffRow({ id: 3, is_cancellation: true, is_default: true }),
      tariffRow({ id: 4, is_cancellation: true, legacy_id: 'default-cancellation-tariff' }),
      tariffRow({ id: 5, is_active: false, is_default: false }),
    ];
    expect(defaultSelections(EMPTY_SELECTIONS, tariffGroups(tariffs))).toEqual({ honored: '2', noShow: '3', cancelled: '4' });
    // A choice already made stays.
    expect(defaultSelections({ honored: '1', noShow: '', cancelled: '' }, tariffGroups(tariffs)).honored).toBe('1');
  });

  it('stay empty without cancellation tariffs', () => {
    expect(defaultSelections(EMPTY_SELECTIONS, tariffGroups([tariffRow({ id: 9 })]))).toEqual({ honored: '9', noShow: '', cancelled: '' });
  });
});

describe('decisions on matched patients', () => {
  it('start as merges, one per file patient, the last match of a patient winning', () => {
    const resolutions = initialResolutions([
      conflict({ existing_patient_id: 7 }),
      conflict({ existing_patient_id: 8, has_data_conflict: false, auto_merge: true }),
      conflict({ csv_patient_id: 'D-2' }),
    ]);
    expect([...resolutions.keys()]).toEqual(['D-1', 'D-2']);
    expect(resolutions.get('D-1')).toEqual({
      csv_patient_id: 'D-1',
      action: 'merge',
      existing_patient_id: 8,
      data_source: null,
      merge_kind: 'auto',
    });
    expect(resolutions.get('D-2')).toMatchObject({ data_source: 'tolvarni', merge_kind: 'manual' });
  });

  it('keep the register value unless the file is chosen, and fill gaps from either side', () => {
    const fields = compareFields(conflict(), 'tolvarni');
    expect(fields.map((f) => [f.key, f.differs, f.kept, f.keptFrom])).toEqual([
      ['email', true, 'e.lefevre@y.fr', 'local'],
      ['phone', false, '0611', 'local'],
    ]);
    expect(compareFields(conflict(), switchedDataSource('tolvarni'))[0]).toMatchObject({ kept: 'elodie@x.fr', keptFrom: 'csv' });
    expect(switchedDataSource('csv')).toBe('tolvarni');
    expect(switchedDataSource(null)).toBe('csv');
  });
});

describe('transaction choices', () => {
  const scan = {
    total_rows: 3,
    payment_rows: 3,
    skipped_type_rows: 0,
    invalid_rows: 0,
    unique_matches: 1,
    ambiguous_matches: 2,
    unmatched_rows: 0,
    rows: [2, 3, 4].map((row_num) => ({
      row_num,
      date: '2026-03-05',
      patient_name: 'Jean Martin',
      amount: 60,
      match_status: row_num === 2 ? 'unique' : 'ambiguous',
      reason: null,
      candidate_sessions: [],
      matched_session_id: null,
      tariff_id: null,
      tariff_label: null,
      tariff_will_create: true,
    })),
  };
  it('are unresolved until every ambiguous row has a session, and only those rows are sent', () => {
    const choices = new Map([
      [2, 99],
      [3, 11],
    ]);
    expect(unresolvedAmbiguities(scan, choices)).toBe(true);
    choices.set(4, 12);
    expect(unresolvedAmbiguities(scan, choices)).toBe(false);
    expect(transactionChoices(scan, choices)).toEqual([
      { row_num: 3, session_id: 11 },
      { row_num: 4, session_id: 12 },
    ]);
  });
});
