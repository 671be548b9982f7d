import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DoctolibPatientConflict, DoctolibScanResult, TransactionRowMatch, TransactionScanResult } from '@/api/imports';
import { setTransport } from '@/api/transport';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { tariffRow } from '@/test/rows';
import { AppointmentImportWizard } from './AppointmentImportWizard';
import { TransactionImportWizard } from './TransactionImportWizard';

afterEach(() => setTransport(undefined));

const TARIFFS = [
  tariffRow({ id: 1, label: 'Séance', is_default: true }),
  tariffRow({ id: 2, label: 'Absence', is_cancellation: true, is_default: true, amount_minor: 4000, amount: 40 }),
  tariffRow({ id: 3, label: 'Annulation', is_cancellation: true, legacy_id: 'default-cancellation-tariff', amount_minor: 0, amount: 0 }),
];

function conflict(changes: Partial<DoctolibPatientConflict>): DoctolibPatientConflict {
  return {
    csv_patient_id: 'D-1',
    csv_first_name: 'Paul',
    csv_last_name: 'DURAND',
    csv_birth_date: '1975-01-01',
    csv_email: 'paul@b.fr',
    csv_phone: null,
    existing_patient_id: 20,
    existing_first_name: 'Paul',
    existing_last_name: 'DURAND',
    existing_birth_date: '1975-01-01',
    existing_email: 'paul@a.fr',
    existing_phone: null,
    has_data_conflict: true,
    auto_merge: false,
    matched_by_doctolib_id: false,
    ...changes,
  };
}

const SCAN: DoctolibScanResult = {
  total_rows: 320,
  agendas: ['Cabinet'],
  upcoming_rows: 4,
  conflicts: [
    conflict({ csv_patient_id: 'D-9', existing_patient_id: 9, csv_first_name: 'Élodie', has_data_conflict: false, auto_merge: true }),
    conflict({}),
    conflict({ csv_patient_id: 'D-5', existing_patient_id: 5, matched_by_doctolib_id: true }),
  ],
};

function chooseFile(testId: string, text: string, name = 'export_rdv.csv') {
  const zone = screen.getByTestId(testId);
  const input = zone.parentElement?.querySelector('input[type=file]') as HTMLInputElement;
  fireEvent.change(input, { target: { files: [new File([text], name, { type: 'text/csv' })] } });
}

function renderAppointments(onComplete = vi.fn(), onImportTransactions = vi.fn()) {
  renderWithProviders(
    <AppointmentImportWizard
      open
      onOpenChange={() => {}}
      onComplete={onComplete}
      onImportTransactions={onImportTransactions}
      tariffs={TARIFFS}
    />,
  );
}

describe('the appointment import wizard', () => {
  it('goes from the file to the decisions and the import, sending every choice', async () => {
    const core = installFakeCore({
      doctolib_scan_csv: () => SCAN,
      doctolib_import_csv: () => ({
        total_rows: 320,
        inserted_rows: 310,
        skipped_rows: 6,
        error_rows: 4,
        patients_created: 41,
        errors: [{ row_num: 17, reason: "Invalid date/time: Invalid time '24h00', expected HHhmm", patient_name: 'Anaïs Garnier', date: '03/02/2026' }],
      }),
    });
    const onComplete = vi.fn();
    renderAppointments(onComplete);
    fireEvent.click(screen.getByRole('button', { name: 'Continuer avec Doctolib' }));
    chooseFile('appointments-file-input', '\uFEFFDate de début;Statut\n05/01/2026;Vu\n');
    await screen.findByText('Que faire de chaque type de séance ?');
    expect(core.callsOf('doctolib_scan_csv')[0]).toEqual({ input: { csv_content: 'Date de début;Statut\n05/01/2026;Vu\n' } });
    // 320 detected, 320 - 4 upcoming - 2 decisions to import.
    expect(screen.getAllByTestId('kpi-value').map((e) => e.textContent)).toEqual(['320', '314', '4', '2']);
    expect(screen.getByRole('combobox', { name: 'Séances honorées' })).toHaveValue('1');
    expect(screen.getByRole('combobox', { name: 'Annulations anticipées' })).toHaveValue('3');

    fireEvent.click(screen.getByRole('button', { name: 'Suivant' }));
    expect(screen.getByText('1 fusion automatique · 2 décisions requises')).toBeInTheDocument();
    const paul = screen.getByRole('article', { name: 'Possible doublon · 1/2' });
    expect(within(paul).getByText('1 champ(s) en conflit')).toBeInTheDocument();
    // The register's e-mail is kept; the pill switches to the file's.
    fireEvent.click(within(paul).getByRole('button', { name: 'Tolvarin ⇄' }));
    expect(within(paul).getByRole('button', { name: 'CSV ⇄' })).toBeInTheDocument();
    const linked = screen.getByRole('article', { name: 'Possible doublon · 2/2' });
    expect(within(linked).getByRole('button', { name: 'Créer un nouveau patient' })).toBeDisabled();
    fireEvent.click(within(paul).getByRole('button', { name: 'Créer un nouveau patient' }));
    expect(within(paul).getByText('2 fiches distinctes')).toBeInTheDocument();

    fireEvent.click(screen.getByRole('button', { name: "Lancer l'import" }));
    await screen.findByText('310 séances importées, 4 erreurs');
    expect(core.callsOf('doctolib_import_csv')[0]).toEqual({
      input: {
        csv_content: 'Date de début;Statut\n05/01/2026;Vu\n',
        honored_tariff_id: 1,
        no_show_tariff_id: 2,
        cancelled_tariff_id: 3,
        mark_honored_as_paid: true,
        upcoming_status_action: 'skip',
        resolutions: [
          { csv_patient_id: 'D-9', action: 'merge', existing_patient_id: 9, data_source: null, merge_kind: 'auto' },
          { csv_patient_id: 'D-1', action: 'create_new', existing_patient_id: null, data_source: null, merge_kind: 'manual' },
          { csv_patient_id: 'D-5', action: 'merge', existing_patient_id: 5, data_source: 'tolvarni', merge_kind: 'manual' },
        ],
      },
    });
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(screen.getByText('L17')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /Compléter les fiches patients créées/ })).toBeEnabled();
  });

  it('names a wrong file plainly and stays on the file step', async () => {
    installFakeCore({
      doctolib_scan_csv: () => {
        throw refusal('Validation error: Required CSV column not found. Expected one of: date de début, date de debut');
      },
    });
    renderAppointments();
    fireEvent.click(screen.getByRole('button', { name: 'Continuer avec Doctolib' }));
    chooseFile('appointments-file-input', 'Date;Type;Patient;Montant\n', 'transactions.csv');
    expect(await screen.findByText('Ce fichier ne correspond pas au format attendu. Vérifiez que vous avez sélectionné le bon export CSV Doctolib.')).toBeInTheDocument();
    expect(screen.getByTestId('appointments-file-input')).toBeInTheDocument();
  });

  it('replaces a chosen file through the chooser it keeps, scanning the new one', async () => {
    const core = installFakeCore({ doctolib_scan_csv: () => ({ ...SCAN, conflicts: [] }) });
    renderAppointments();
    fireEvent.click(screen.getByRole('button', { name: 'Continuer avec Doctolib' }));
    chooseFile('appointments-file-input', 'first');
    await screen.findByText('Que faire de chaque type de séance ?');
    fireEvent.click(screen.getByRole('button', { name: 'Précédent' }));
    // Back on the file step the chosen file stays, with its chooser at hand.
    expect(screen.getByText('export_rdv.csv')).toBeInTheDocument();
    const chooser = document.querySelector('input[type=file]') as HTMLInputElement;
    const opened = vi.spyOn(chooser, 'click');
    fireEvent.click(screen.getByRole('button', { name: 'Remplacer' }));
    expect(opened).toHaveBeenCalledTimes(1);
    expect(screen.getByText('export_rdv.csv')).toBeInTheDocument();
    fireEvent.change(chooser, { target: { files: [new File(['second'], 'autre.csv', { type: 'text/csv' })] } });
    await screen.findByText('Que faire de chaque type de séance ?');
    expect(core.callsOf('doctolib_scan_csv')).toEqual([
      { input: { csv_content: 'first' } },
      { input: { csv_content: 'second' } },
    ]);
  });

  it('sends nothing while a tariff is missing', async () => {
    const core = installFakeCore({ doctolib_scan_csv: () => ({ ...SCAN, conflicts: [] }) });
    renderAppointments();
    fireEvent.click(screen.getByRole('button', { name: 'Continuer avec Doctolib' }));
    chooseFile('appointments-file-input', 'x');
    const early = await screen.findByRole('combobox', { name: 'Annulations anticipées' });
    fireEvent.change(early, { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: "Lancer l'import" }));
    expect(await screen.findByText('Veuillez sélectionner tous les tarifs requis')).toBeInTheDocument();
    expect(core.callsOf('doctolib_import_csv')).toEqual([]);
  });
});

function txRow(row_num: number, status: string, candidates: number[] = [], extra: object = {}): TransactionRowMatch {
  return {
    row_num,
    date: '2026-03-05',
    patient_name: 'Jean Martin',
    amount: 65.5,
    match_status: status,
    reason: status === 'ambiguous' ? 'Multiple sessions can match this transaction' : status === 'unique' ? null : 'Patient not found',
    candidate_sessions: candidates.map((id) => ({
      session_id: id,
      patient_display_name: 'Jean MARTIN',
      date_start: `2026-03-05T1${id % 10}h00`,
      status: 'completed',
      payment_status: 'unpaid',
    })),
    matched_session_id: status === 'unique' ? (candidates[0] ?? null) : null,
    tariff_id: null,
    tariff_label: null,
    tariff_will_create: true,
    ...extra,
  };
}

describe('the transaction import wizard', () => {
  it('keeps the import closed until every ambiguous row has its session', async () => {
    const scan: TransactionScanResult = {
      total_rows: 5,
      payment_rows: 4,
      skipped_type_rows: 1,
      invalid_rows: 0,
      unique_matches: 1,
      ambiguous_matches: 2,
      unmatched_rows: 1,
      rows: [txRow(2, 'unique', [30]), txRow(3, 'ambiguous', [31, 32]), txRow(4, 'ambiguous', [33, 34]), txRow(5, 'unmatched')],
    };
    const core = installFakeCore({
      transaction_scan_csv: () => scan,
      transaction_import_csv: () => ({
        processed_rows: 4,
        updated_sessions: 3,
        unmatched_rows: 1,
        ambiguous_rows: 0,
        error_rows: 1,
        created_tariffs: 1,
        errors: [{ row_num: 5, reason: 'Patient not found', patient_name: 'Jean Martin', date: '2026-03-05', amount: 65.5 }],
      }),
    });
    renderWithProviders(<TransactionImportWizard open onOpenChange={() => {}} />);
    chooseFile('transactions-file-input', 'Date;Type;Patient;Montant\n', 'transactions.csv');
    await screen.findByText('Séance associée');
    expect(screen.getAllByText('65,50 €')).toHaveLength(4);
    const importButton = screen.getByRole('button', { name: 'Importer' });
    expect(importButton).toBeDisabled();
    fireEvent.change(screen.getByRole('combobox', { name: 'Aperçu du fichier 3' }), { target: { value: '32' } });
    expect(importButton).toBeDisabled();
    expect(screen.getByRole('alert')).toHaveTextContent('Certaines associations ambiguës');
    fireEvent.change(screen.getByRole('combobox', { name: 'Aperçu du fichier 4' }), { target: { value: '33' } });
    expect(importButton).toBeEnabled();
    fireEvent.click(importButton);
    await screen.findByText('3 séances importées, 1 erreur');
    expect(core.callsOf('transaction_import_csv')[0]).toEqual({
      input: {
        csv_content: 'Date;Type;Patient;Montant\n',
        resolutions: [
          { row_num: 3, session_id: 32 },
          { row_num: 4, session_id: 33 },
        ],
      },
    });
    await waitFor(() => expect(screen.getByText('L5')).toBeInTheDocument());
  });
});
