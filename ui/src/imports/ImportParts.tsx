import { AlertTriangle, Check, ChevronRight, CircleCheck, FileText, Info, Loader2, Upload, type LucideIcon } from 'lucide-react';
import { Fragment, useRef, useState, type ReactNode, type RefObject } from 'react';
import { Button, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { failureText, formatFileSize, readImportFile, WRONG_FORMAT_MARK } from './model';
import { coreText, IMPORT_TEXTS } from '@/i18n/coreTexts';

// The pieces both import wizards share.

export function ImportStepper({ steps, current }: { steps: string[]; current: number }) {
  return (
    <ol className="import-stepper">
      {steps.map((label, index) => {
        const state = index < current ? 'done' : index === current ? 'current' : 'upcoming';
        return (
          <Fragment key={label}>
            {index > 0 ? (
              <li aria-hidden="true" className={cn('import-stepper__line', index <= current && 'import-stepper__line--done')} />
            ) : null}
            <li className={`import-stepper__step import-stepper__step--${state}`} aria-current={state === 'current' ? 'step' : undefined}>
              <span className="import-stepper__dot" data-testid="stepper-dot" data-state={state}>
                {state === 'done' ? <Check aria-hidden="true" /> : index + 1}
              </span>
              <span className="import-stepper__label">{label}</span>
            </li>
          </Fragment>
        );
      })}
    </ol>
  );
}

export interface FileDropZoneProps {
  title: string;
  subtitle: string;
  fileInputRef: RefObject<HTMLInputElement | null>;
  accept: string;
  onFileSelect: (file: File) => void;
  testId?: string;
  className?: string;
}

function HiddenFileInput({
  fileInputRef,
  accept,
  onFileSelect,
}: {
  fileInputRef: RefObject<HTMLInputElement | null>;
  accept: string;
  onFileSelect: (file: File) => void;
}) {
  return (
    <input
      ref={fileInputRef}
      type="file"
      accept={accept}
      hidden
      aria-hidden="true"
      tabIndex={-1}
      onChange={(event) => {
        const file = event.target.files?.[0];
        // Cleared so that choosing the same file again is still a change.
        event.target.value = '';
        if (file) onFileSelect(file);
      }}
    />
  );
}

// A large button opening the system's file chooser; a file dropped on it is
// taken as well.
export function FileDropZone({ title, subtitle, fileInputRef, accept, onFileSelect, testId, className }: FileDropZoneProps) {
  return (
    <div className={cn('file-drop', className)}>
      <HiddenFileInput fileInputRef={fileInputRef} accept={accept} onFileSelect={onFileSelect} />
      <button
        type="button"
        className="file-drop__zone"
        data-testid={testId}
        onClick={() => fileInputRef.current?.click()}
        onDragOver={(event) => event.preventDefault()}
        onDrop={(event) => {
          event.preventDefault();
          const file = event.dataTransfer.files?.[0];
          if (file) onFileSelect(file);
        }}
      >
        <span className="file-drop__icon">
          <Upload aria-hidden="true" />
        </span>
        <span className="file-drop__title">{title}</span>
        <span className="file-drop__subtitle">{subtitle}</span>
      </button>
    </div>
  );
}

export interface ScannedFile<S> {
  file: File | null;
  text: string | null;
  scan: S | null;
  fileInputRef: RefObject<HTMLInputElement | null>;
  select: (file: File) => Promise<void>;
  forget: () => void;
  replace: () => void;
}

// A chosen file read and scanned by the core. A file the core refuses is
// forgotten, with the reason shown. A replacement opens the chooser and keeps
// the current file until another one is chosen, so that cancelling the
// chooser loses nothing.
export function useScannedFile<S>(scanText: (text: string) => Promise<S>, onScanned: (scan: S) => void): ScannedFile<S> {
  const t = useT();
  const [file, setFile] = useState<File | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [scan, setScan] = useState<S | null>(null);
  const fileInputRef = useRef<HTMLInputElement>(null);
  const forget = () => {
    setFile(null);
    setText(null);
    setScan(null);
  };
  const select = async (chosen: File) => {
    setFile(chosen);
    try {
      const content = await readImportFile(chosen);
      const scanned = await scanText(content);
      setText(content);
      setScan(scanned);
      onScanned(scanned);
    } catch (error) {
      const message = failureText(error);
      toast.error(
        message.includes(WRONG_FORMAT_MARK)
          ? t('import.error.wrong_csv_format')
          : `${t('import.error.scan_failed')} : ${coreText(message, IMPORT_TEXTS)}`,
      );
      forget();
    }
  };
  const replace = () => fileInputRef.current?.click();
  return { file, text, scan, fileInputRef, select, forget, replace };
}

// The file step: the drop zone with how to get the export, or once a file is
// chosen its chip, with the chooser kept at hand for a replacement.
export function ImportFileStep<S>({
  scanned: { file, fileInputRef, select, replace },
  fileMeta,
  format,
  testId,
  children,
}: {
  scanned: ScannedFile<S>;
  fileMeta: string;
  format: string;
  testId: string;
  children: ReactNode;
}) {
  const onFileSelect = (chosen: File) => void select(chosen);
  const t = useT();
  if (file) {
    return (
      <>
        <FileChip fileName={file.name} fileSize={formatFileSize(file.size)} extra={fileMeta} onReplace={replace} replaceLabel={t('imports.file_chip.replace')} />
        <HiddenFileInput fileInputRef={fileInputRef} accept=".csv" onFileSelect={onFileSelect} />
      </>
    );
  }
  return (
    <>
      <FileDropZone
        title={t('imports.dropzone.title.idle')}
        subtitle={t('imports.dropzone.format_expected', { format })}
        fileInputRef={fileInputRef}
        accept=".csv"
        onFileSelect={onFileSelect}
        testId={testId}
      />
      <div className="import-note">
        <p className="import-note__title">
          <Info aria-hidden="true" />
          {t('imports.dropzone.howto_title')}
        </p>
        {children}
      </div>
    </>
  );
}

// A wizard's footer: back, cancel, then the step's own actions.
export function WizardActions({
  onPrev,
  prevDisabled = false,
  onCancel,
  children,
}: {
  onPrev?: () => void;
  prevDisabled?: boolean;
  onCancel?: () => void;
  children?: ReactNode;
}) {
  const t = useT();
  return (
    <div className="dialog-actions">
      {onPrev ? (
        <Button variant="outline" disabled={prevDisabled} onClick={onPrev}>
          {t('common.prev')}
        </Button>
      ) : null}
      {onCancel ? (
        <Button variant="outline" onClick={onCancel}>
          {t('common.cancel')}
        </Button>
      ) : null}
      {children}
    </div>
  );
}

type RunStep = 'options' | 'processing' | 'result';

// The import itself: the processing step while the core works, then the
// result, or back to the options with the reason when it refuses.
export function useImportRun<R>(setStep: (step: RunStep) => void, onComplete?: () => void) {
  const t = useT();
  const [importing, setImporting] = useState(false);
  const [result, setResult] = useState<R | null>(null);
  const run = async (work: () => Promise<R>) => {
    setImporting(true);
    setStep('processing');
    try {
      setResult(await work());
      setStep('result');
      onComplete?.();
    } catch (error) {
      toast.error(`${t('import.error.import_failed')} : ${coreText(failureText(error), IMPORT_TEXTS)}`);
      setStep('options');
    } finally {
      setImporting(false);
    }
  };
  return { importing, result, run };
}

// The outcome of an import: all done, or done with rows refused, its figures,
// what to do next, and the rows the core refused with its reasons.
export function ImportOutcome({
  result,
  done,
  ignored,
  kpis,
  children,
}: {
  result: { error_rows?: number | null; errors: readonly ReportRow[] };
  done: number;
  ignored: number;
  // The figures, given the number of refused rows.
  kpis: (errors: number) => Kpi[];
  children?: ReactNode;
}) {
  const errors = result.error_rows ?? 0;
  const t = useT();
  return (
    <div className="stack-16">
      {errors === 0 ? (
        <ImportResultBanner
          variant="success"
          title={t('imports.result.success.banner.title', { count: done })}
          description={t('imports.result.success.banner.sub', { ignored })}
        />
      ) : (
        <ImportResultBanner
          variant="partial"
          title={t('imports.result.partial.banner.title', { created: done, errors })}
          description={t('imports.result.partial.banner.sub')}
        />
      )}
      <ImportKpiGrid columns={4} kpis={kpis(errors)} />
      {children}
      {errors > 0 && result.errors.length > 0 ? <ImportErrorReport errors={result.errors} /> : null}
    </div>
  );
}

export function FileChip({
  fileName,
  fileSize,
  extra,
  onReplace,
  replaceLabel,
}: {
  fileName: string;
  fileSize: string;
  extra?: string;
  onReplace: () => void;
  replaceLabel: string;
}) {
  return (
    <div className="file-chip">
      <span className="file-chip__icon">
        <FileText aria-hidden="true" />
      </span>
      <span className="file-chip__text">
        <span className="file-chip__name" title={fileName}>
          {fileName}
        </span>
        <span className="file-chip__meta">{extra ? `${fileSize} · ${extra}` : fileSize}</span>
      </span>
      <Button variant="outline" size="sm" onClick={onReplace}>
        {replaceLabel}
      </Button>
    </div>
  );
}

export type KpiTone = 'default' | 'teal' | 'orange' | 'mute' | 'danger';
export interface Kpi {
  value: number;
  label: string;
  tone?: KpiTone;
}

export function ImportKpiGrid({ kpis, columns = 3 }: { kpis: Kpi[]; columns?: 3 | 4 }) {
  return (
    <div className={`import-kpis import-kpis--${columns}`}>
      {kpis.map((kpi) => (
        <div key={kpi.label} className={`import-kpi import-kpi--${kpi.tone ?? 'default'}`}>
          <span className="import-kpi__value tabular-nums" data-testid="kpi-value">
            {kpi.value}
          </span>
          <span className="import-kpi__label">{kpi.label}</span>
        </div>
      ))}
    </div>
  );
}

// The figures over a scanned file: the rows found and those that will be
// imported, then two of the wizard's own.
export function ScanFigures({ detected, toImport, more }: { detected: number; toImport: number; more: readonly [Kpi, Kpi] }) {
  const t = useT();
  return (
    <ImportKpiGrid
      columns={4}
      kpis={[
        { value: detected, label: t('imports.options.kpi.detected') },
        { value: toImport, label: t('imports.options.kpi.to_import'), tone: 'teal' },
        ...more,
      ]}
    />
  );
}

export function ImportResultBanner({ variant, title, description }: { variant: 'success' | 'partial'; title: string; description: string }) {
  const Icon = variant === 'success' ? CircleCheck : AlertTriangle;
  return (
    <div className={`import-banner import-banner--${variant}`} role="status">
      <Icon aria-hidden="true" />
      <div>
        <p className="import-banner__title">{title}</p>
        <p className="import-banner__description">{description}</p>
      </div>
    </div>
  );
}

export function ImportProcessingStep() {
  const t = useT();
  return (
    <div className="import-processing" role="status" aria-live="polite">
      <span className="import-processing__spinner">
        <Loader2 aria-hidden="true" />
      </span>
      <p className="import-processing__title">{t('imports.processing.title')}</p>
      <p className="muted">{t('imports.processing.sub')}</p>
    </div>
  );
}

export function NextStepButton({
  title,
  subtitle,
  icon: Icon,
  iconBg,
  onClick,
  disabled = false,
}: {
  title: string;
  subtitle: string;
  icon: LucideIcon;
  iconBg: string;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <button type="button" className="next-step" onClick={onClick} disabled={disabled}>
      <span className="next-step__icon" style={{ background: iconBg }}>
        <Icon aria-hidden="true" />
      </span>
      <span className="next-step__text">
        <span className="next-step__title">{title}</span>
        <span className="next-step__sub">{subtitle}</span>
      </span>
      <ChevronRight aria-hidden="true" className="next-step__chevron" />
    </button>
  );
}

export interface ReportRow {
  row_num?: number | null;
  patient_name: string | null;
  reason: string;
}

// The rows the core did not import, with its reasons.
export function ImportErrorReport({ errors }: { errors: readonly ReportRow[] }) {
  const t = useT();
  return (
    <section className="import-report" aria-labelledby="import-report-title">
      <h3 id="import-report-title" className="import-report__title">
        <AlertTriangle aria-hidden="true" />
        {t('imports.result.report.title')}
      </h3>
      <div className="import-table-wrap">
        <table className="import-table">
          <thead>
            <tr>
              <th className="import-table__row-col">{t('imports.result.report.row')}</th>
              <th>{t('imports.result.report.patient')}</th>
              <th>{t('imports.result.report.reason')}</th>
            </tr>
          </thead>
          <tbody>
            {errors.map((error, index) => (
              <tr key={`${error.row_num ?? '?'}-${index}`}>
                <td className="import-table__row-num">L{error.row_num ?? '?'}</td>
                <td>{error.patient_name ?? '—'}</td>
                <td className="import-table__reason">{coreText(error.reason, IMPORT_TEXTS)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}
