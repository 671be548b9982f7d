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
  ImportErrorReport,
  ImportFileStep,
  ImportKpiGrid,
  ImportOutcomeBanner,
  useImportRun,
  useScannedFile,
  WizardActions,
} from './ImportParts';
import { ImportWizardFrame, processingStep, type ImportWizardStep } from './ImportWizardFrame';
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
  const { file, text, scan, fileInputRef } = scanned;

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
      label: t('imports.stepper.file'),
      body: (
        <ImportFileStep
          file={file}
          fileMeta="UTF-8"
          format="transactions.csv"
          testId="transactions-file-input"
          fileInputRef={fileInputRef}
          onFileSelect={(f) => void scanned.select(f)}
          onReplace={scanned.replace}
        >
          <p>Sélectionnez le CSV transactions avec les colonnes Date, Type, Patient, Agenda, Montant.</p>
        </ImportFileStep>
      ),
      footer: <WizardActions onCancel={close} />,
    },
    {
      id: 'options',
      label: t('imports.stepper.options'),
      body: scan ? (
        <TransactionMatchStep
          scanResult={scan}
          resolutions={choices}
          hasUnresolvedAmbiguities={unresolved}
          onResolutionChange={(row, session) => setChoices((current) => new Map(current).set(row, session))}
        />
      ) : null,
      footer: (
        <WizardActions onPrev={reset} onCancel={close}>
          <Button disabled={importing || unresolved} onClick={() => void startImport()}>
            {t('import.options.import_btn')}
          </Button>
        </WizardActions>
      ),
    },
    processingStep('processing', t('imports.stepper.run')),
    {
      id: 'result',
      body: result ? <TransactionResultStep result={result} /> : null,
      footer: (
        <WizardActions>
          <Button onClick={close}>{t('common.close')}</Button>
        </WizardActions>
      ),
    },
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
      <ImportKpiGrid
        columns={4}
        kpis={[
          { value: scanResult.payment_rows, label: t('imports.options.kpi.detected') },
          { value: scanResult.unique_matches, label: t('imports.options.kpi.to_import'), tone: 'teal' },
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
  const updated = result.updated_sessions ?? 0;
  const errors = result.error_rows ?? 0;
  const ambiguous = result.ambiguous_rows ?? 0;
  const unmatched = result.unmatched_rows ?? 0;
  return (
    <div className="stack-16">
      <ImportOutcomeBanner done={updated} errors={errors} ignored={ambiguous + unmatched} />
      <ImportKpiGrid
        columns={4}
        kpis={[
          { value: updated, label: t('imports.result.kpi.imported'), tone: 'teal' },
          { value: ambiguous, label: 'Ambiguës non traitées', tone: 'mute' },
          { value: unmatched, label: 'Sans séance', tone: 'mute' },
          { value: result.created_tariffs ?? 0, label: 'Tarifs créés' },
        ]}
      />
      {errors > 0 && result.errors.length > 0 ? <ImportErrorReport errors={result.errors} /> : null}
    </div>
  );
}
