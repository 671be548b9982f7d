import { AlertTriangle, Info } from 'lucide-react';
import { useRef, useState, type ReactNode, type RefObject } from 'react';
import { transactionImportApi, type TransactionImportResult, type TransactionScanResult } from '@/api/imports';
import { Button, Modal, Select, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { formatMoney, money } from '@/money';
import { useFormatters } from '@/money/react';
import {
  FileChip,
  FileDropZone,
  ImportErrorReport,
  ImportKpiGrid,
  ImportProcessingStep,
  ImportResultBanner,
  ImportStepper,
} from './ImportParts';
import { failureText, formatFileSize, readImportFile, transactionChoices, unresolvedAmbiguities, WRONG_FORMAT_MARK } from './model';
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
  const [file, setFile] = useState<File | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [scan, setScan] = useState<TransactionScanResult | null>(null);
  const [result, setResult] = useState<TransactionImportResult | null>(null);
  const [choices, setChoices] = useState<Map<number, number>>(new Map());
  const [importing, setImporting] = useState(false);
  const fileInputRef = useRef<HTMLInputElement>(null);

  const close = () => onOpenChange(false);
  const reset = () => {
    setStep('upload');
    setFile(null);
    setText(null);
    setScan(null);
    setChoices(new Map());
  };

  const onFileSelect = async (chosen: File) => {
    setFile(chosen);
    try {
      const content = await readImportFile(chosen);
      const scanned = await transactionImportApi.scan(content);
      setText(content);
      setScan(scanned);
      setChoices(new Map());
      setStep('options');
    } catch (error) {
      const message = failureText(error);
      toast.error(message.includes(WRONG_FORMAT_MARK) ? t('import.error.wrong_csv_format') : `${t('import.error.scan_failed')} : ${message}`);
      setFile(null);
      setText(null);
    }
  };
  const replace = () => {
    reset();
    fileInputRef.current?.click();
  };

  const unresolved = scan ? unresolvedAmbiguities(scan, choices) : false;
  const startImport = async () => {
    if (text === null || scan === null) return;
    setImporting(true);
    setStep('processing');
    try {
      const imported = await transactionImportApi.import(text, transactionChoices(scan, choices));
      setResult(imported);
      setStep('result');
      onComplete?.();
    } catch (error) {
      toast.error(`${t('import.error.import_failed')} : ${failureText(error)}`);
      setStep('options');
    } finally {
      setImporting(false);
    }
  };

  const steps = [t('imports.stepper.file'), t('imports.stepper.options'), t('imports.stepper.run')];
  let body: ReactNode = null;
  let footer: ReactNode = null;
  switch (step) {
    case 'upload':
      body = (
        <div className="stack-16">
          <ImportStepper steps={steps} current={0} />
          <TransactionFileStep file={file} onFileSelect={(f) => void onFileSelect(f)} onReplace={replace} fileInputRef={fileInputRef} />
        </div>
      );
      footer = (
        <div className="dialog-actions">
          <Button variant="outline" onClick={close}>
            {t('common.cancel')}
          </Button>
        </div>
      );
      break;
    case 'options':
      body = scan ? (
        <div className="stack-16">
          <ImportStepper steps={steps} current={1} />
          <TransactionMatchStep
            scanResult={scan}
            resolutions={choices}
            hasUnresolvedAmbiguities={unresolved}
            onResolutionChange={(row, session) => setChoices((current) => new Map(current).set(row, session))}
          />
        </div>
      ) : null;
      footer = (
        <div className="dialog-actions">
          <Button variant="outline" onClick={reset}>
            {t('common.prev')}
          </Button>
          <Button variant="outline" onClick={close}>
            {t('common.cancel')}
          </Button>
          <Button disabled={importing || unresolved} onClick={() => void startImport()}>
            {t('import.options.import_btn')}
          </Button>
        </div>
      );
      break;
    case 'processing':
      body = (
        <div className="stack-16">
          <ImportStepper steps={steps} current={2} />
          <ImportProcessingStep />
        </div>
      );
      break;
    case 'result':
      body = result ? <TransactionResultStep result={result} /> : null;
      footer = (
        <div className="dialog-actions">
          <Button onClick={close}>{t('common.close')}</Button>
        </div>
      );
      break;
  }

  return (
    <Modal variant="sheet" isOpen title={t('import.tx.title')} onClose={close} footer={footer}>
      {body}
    </Modal>
  );
}

function TransactionFileStep({
  file,
  onFileSelect,
  onReplace,
  fileInputRef,
}: {
  file: File | null;
  onFileSelect: (file: File) => void;
  onReplace: () => void;
  fileInputRef: RefObject<HTMLInputElement | null>;
}) {
  const t = useT();
  if (file) {
    return (
      <FileChip
        fileName={file.name}
        fileSize={formatFileSize(file.size)}
        extra="UTF-8"
        onReplace={onReplace}
        replaceLabel={t('imports.file_chip.replace')}
      />
    );
  }
  return (
    <>
      <FileDropZone
        title={t('imports.dropzone.title.idle')}
        subtitle={t('imports.dropzone.format_expected', { format: 'transactions.csv' })}
        fileInputRef={fileInputRef}
        accept=".csv"
        onFileSelect={onFileSelect}
        testId="transactions-file-input"
      />
      <div className="import-note">
        <p className="import-note__title">
          <Info aria-hidden="true" />
          {t('imports.dropzone.howto_title')}
        </p>
        <p>Sélectionnez le CSV transactions avec les colonnes Date, Type, Patient, Agenda, Montant.</p>
      </div>
    </>
  );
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
  const { locale } = useFormatters();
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
      <div className="import-table-wrap import-table-wrap--scroll">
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
                    {first ? `${first.patient_display_name} · ${first.date_start}` : '-'}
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
                        {`#${c.session_id} - ${c.patient_display_name} - ${c.date_start}`}
                      </option>
                    ))}
                  </Select>
                );
              } else {
                match = <span className="match-cell match-cell--bad">{row.reason ?? '-'}</span>;
              }
              return (
                <tr key={row.row_num}>
                  <td className="import-table__row-num">{row.row_num}</td>
                  <td>{row.patient_name}</td>
                  <td>{row.date}</td>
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
      {errors === 0 ? (
        <ImportResultBanner
          variant="success"
          title={t('imports.result.success.banner.title', { count: updated })}
          description={t('imports.result.success.banner.sub', { ignored: ambiguous + unmatched })}
        />
      ) : (
        <ImportResultBanner
          variant="partial"
          title={t('imports.result.partial.banner.title', { created: updated, errors })}
          description={t('imports.result.partial.banner.sub')}
        />
      )}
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
