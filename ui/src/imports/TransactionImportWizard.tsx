import { AlertTriangle } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { transactionImportApi, type TransactionImportResult, type TransactionScanResult } from '@/api/imports';
import { Button, Select } from '@/components/ui';
import { coreText, IMPORT_TEXTS } from '@/i18n/coreTexts';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { useKeyboardScrollable } from '@/lib/useKeyboardScrollable';
import { formatMoney, money } from '@/money';
import { useFormatters } from '@/money/react';
import {
  ImportFileStep,
  ImportOutcome,
  ScanFigures,
  useImportRun,
  useScannedFile,
} from './ImportParts';
import { finalSteps, ImportWizardFrame, type ImportWizardStep } from './ImportWizardFrame';
import { transactionChoices, unresolvedAmbiguities } from './model';
import './imports.css';

type Step = 'upload' | 'options' | 'processing' | 'result';

export interface TransactionImportWizardProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onComplete?: () => void;
}

// A payment-transaction export matched to sessions, ambiguous rows decided,
// the matched sessions marked paid.
export function TransactionImportWizard(props: TransactionImportWizardProps) {
  if (!props.open) return null;
  return <OpenWizard {...props} />;
}

function OpenWizard({ onOpenChange, onComplete }: TransactionImportWizardProps) {
  const t = useT();
  const [step, setStep] = useState<Step>('upload');
  const [choices, setChoices] = useState<Map<number, number>>(new Map());
  const { importing, result, run } = useImportRun<TransactionImportResult>(setStep, onComplete);
  const scanned = useScannedFile(transactionImportApi.scan, () => {
    setChoices(new Map());
    setStep('options');
  });
  const { text, scan } = scanned;

  const close = () => onOpenChange(false);
  const reset = () => {
    setStep('upload');
    scanned.forget();
    setChoices(new Map());
  };

  const unresolved = scan ? unresolvedAmbiguities(scan, choices) : false;
  const startImport = async () => {
    if (text === null || scan === null) return;
    await run(() => transactionImportApi.import(text, transactionChoices(scan, choices)));
  };

  const steps: ImportWizardStep<Step>[] = [
    {
      id: 'upload',
      body: (
        <ImportFileStep scanned={scanned} fileMeta="UTF-8" format="transactions.csv" testId="transactions-file-input">
          <p>Sélectionnez le CSV transactions avec les colonnes Date, Type, Patient, Agenda, Montant.</p>
        </ImportFileStep>
      ),
      cancel: true,
    },
    {
      id: 'options',
      body: scan ? (
        <TransactionMatchStep
          scanResult={scan}
          resolutions={choices}
          hasUnresolvedAmbiguities={unresolved}
          onResolutionChange={(row, session) => setChoices((current) => new Map(current).set(row, session))}
        />
      ) : null,
      onPrev: reset,
      cancel: true,
      action: (
        <Button disabled={importing || unresolved} onClick={() => void startImport()}>
          {t('import.options.import_btn')}
        </Button>
      ),
    },
    ...finalSteps(
      result ? <TransactionResultStep result={result} /> : null,
      t('common.close'),
      close,
    ),
  ];

  return <ImportWizardFrame title={t('import.tx.title')} steps={steps} current={step} onClose={close} />;
}

function TransactionMatchStep({
  scanResult,
  resolutions,
  hasUnresolvedAmbiguities,
  onResolutionChange,
}: {
  scanResult: TransactionScanResult;
  resolutions: ReadonlyMap<number, number>;
  hasUnresolvedAmbiguities: boolean;
  onResolutionChange: (row: number, session: number) => void;
}) {
  const t = useT();
  const { locale, date, dateTime } = useFormatters();
  // A session's start in the interface's language (as stored when unreadable).
  const start = (text: string) => dateTime(text) || text;
  // The table scrolls on its own: reachable from the keyboard.
  const [matchTable, setMatchTable] = useState<HTMLDivElement | null>(null);
  useKeyboardScrollable(matchTable);
  return (
    <div className="stack-16">
      <ScanFigures
        detected={scanResult.payment_rows}
        toImport={scanResult.unique_matches}
        more={[
          { value: scanResult.ambiguous_matches, label: 'Ambiguës', tone: 'orange' },
          { value: scanResult.unmatched_rows, label: 'Sans séance', tone: 'danger' },
        ]}
      />
      <div className="import-table-wrap import-table-wrap--scroll" ref={setMatchTable}>
        <table className="import-table">
          <thead>
            <tr>
              <th>#</th>
              <th>{t('imports.result.report.patient')}</th>
              <th>{t('imports.result.report.date')}</th>
              <th>Montant</th>
              <th>Séance associée</th>
            </tr>
          </thead>
          <tbody>
            {scanResult.rows.map((row) => {
              let match: ReactNode;
              if (row.match_status === 'unique') {
                const first = row.candidate_sessions[0];
                match = (
                  <span className="match-cell match-cell--ok">
                    {first ? `${first.patient_display_name} · ${start(first.date_start)}` : '-'}
                  </span>
                );
              } else if (row.match_status === 'ambiguous') {
                const chosen = resolutions.get(row.row_num);
                match = (
                  <Select
                    className={cn('match-select', chosen === undefined && 'match-select--warn')}
                    aria-label={`${t('imports.csv_preview.title')} ${row.row_num}`}
                    value={chosen === undefined ? '' : String(chosen)}
                    onChange={(event) => onResolutionChange(row.row_num, Number(event.target.value))}
                  >
                    <option value="" disabled>
                      {t('imports.options.choose_session')}
                    </option>
                    {row.candidate_sessions.map((c) => (
                      <option key={c.session_id} value={String(c.session_id)}>
                        {`#${c.session_id} - ${c.patient_display_name} - ${start(c.date_start)}`}
                      </option>
                    ))}
                  </Select>
                );
              } else {
                match = <span className="match-cell match-cell--bad">{row.reason ? coreText(row.reason, IMPORT_TEXTS) : '-'}</span>;
              }
              return (
                <tr key={row.row_num}>
                  <td className="import-table__row-num">{row.row_num}</td>
                  <td>{row.patient_name}</td>
                  <td>{date(row.date) || row.date}</td>
                  <td className="tabular-nums">{formatMoney(money(Math.round(row.amount * 100), 'EUR'), locale)}</td>
                  <td>{match}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      {hasUnresolvedAmbiguities ? (
        <p className="import-warning" role="alert">
          <AlertTriangle aria-hidden="true" />
          {t('imports.transactions.ambiguities_warning')}
        </p>
      ) : null}
    </div>
  );
}

function TransactionResultStep({ result }: { result: TransactionImportResult }) {
  const t = useT();
  const ambiguous = result.ambiguous_rows ?? 0;
  const unmatched = result.unmatched_rows ?? 0;
  return (
    <ImportOutcome
      result={result}
      done={result.updated_sessions ?? 0}
      ignored={ambiguous + unmatched}
      kpis={() => [
        { value: result.updated_sessions ?? 0, label: t('imports.result.kpi.imported'), tone: 'teal' },
        { value: ambiguous, label: 'Ambiguës non traitées', tone: 'mute' },
        { value: unmatched, label: 'Sans séance', tone: 'mute' },
        { value: result.created_tariffs ?? 0, label: 'Tarifs créés' },
      ]}
    />
  );
}
