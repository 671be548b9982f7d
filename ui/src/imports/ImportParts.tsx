import { AlertTriangle, Check, ChevronRight, CircleCheck, FileText, Loader2, Upload, type LucideIcon } from 'lucide-react';
import { Fragment, type RefObject } from 'react';
import { Button } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';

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

// A large button opening the system's file chooser; a file dropped on it is
// taken as well.
export function FileDropZone({ title, subtitle, fileInputRef, accept, onFileSelect, testId, className }: FileDropZoneProps) {
  return (
    <div className={cn('file-drop', className)}>
      <input
        ref={fileInputRef}
        type="file"
        accept={accept}
        hidden
        aria-hidden="true"
        tabIndex={-1}
        onChange={(event) => {
          const file = event.target.files?.[0];
          event.target.value = '';
          if (file) onFileSelect(file);
        }}
      />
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
                <td className="import-table__reason">{error.reason}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}
