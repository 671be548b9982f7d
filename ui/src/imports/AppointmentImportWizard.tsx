import { ListChecks, Receipt, UserRoundPen } from 'lucide-react';
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { appointmentImportApi, openImportHelp, type DoctolibImportResult, type DoctolibScanResult } from '@/api/imports';
import type { TariffRow } from '@/api/tariffs';
import { Button, Select, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { formatMoney, normalizeCurrency, money } from '@/money';
import { useFormatters } from '@/money/react';
import { ConflictsStep } from './ConflictsStep';
import {
  ImportFileStep,
  ImportOutcome,
  NextStepButton,
  ScanFigures,
  useImportRun,
  useScannedFile,
} from './ImportParts';
import { finalSteps, ImportWizardFrame, type ImportWizardStep } from './ImportWizardFrame';
import {
  appointmentsToImport,
  defaultSelections,
  EMPTY_SELECTIONS,
  initialResolutions,
  manualConflictCount,
  tariffGroups,
  type Resolutions,
  type TariffSelections,
} from './model';
import './imports.css';
import { displayTariffLabel } from '@/tariffs/model';

export interface ImportSource {
  id: string;
  letter: string;
  color: string;
  enabled: boolean;
  mostUsed?: boolean;
  bullets?: string[];
  howto?: string[];
}

export const IMPORT_SOURCES: readonly ImportSource[] = [
  {
    id: 'doctolib',
    letter: 'D',
    color: '#0098FF',
    enabled: true,
    mostUsed: true,
    bullets: ['imports.sources.doctolib.bullet1', 'imports.sources.doctolib.bullet2', 'imports.sources.doctolib.bullet3'],
    howto: [1, 2, 3, 4, 5].map((n) => `imports.doctolib.howto.step${n}`),
  },
  { id: 'rendevo', letter: 'R', color: '#7B61FF', enabled: false },
  { id: 'planicab', letter: 'P', color: '#E8833A', enabled: false },
  { id: 'calendia', letter: 'C', color: '#2E9C7A', enabled: false },
];

export const MANUAL_SOURCE: ImportSource = { id: 'manual', letter: '+', color: '#D2E8DF', enabled: true };

type Step = 'picker' | 'upload' | 'options' | 'conflicts' | 'processing' | 'result';
type UpcomingAction = 'skip' | 'completed' | 'cancelled' | 'no_show';

// What the options step decides: the tariff of each kind of appointment,
// whether honoured ones are marked paid, and what becomes of upcoming ones.
interface AppointmentOptions {
  selections: TariffSelections;
  markHonoredAsPaid: boolean;
  upcomingAction: UpcomingAction;
}

export interface AppointmentImportWizardProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onComplete?: () => void;
  onManualEntry?: () => void;
  onSeeImported?: () => void;
  onImportTransactions?: () => void;
  onCompletePatients?: () => void;
  tariffs: readonly TariffRow[];
}

// The booking platform's appointment history brought in: source, file,
// options, decisions on patients already in the register, import, result.
export function AppointmentImportWizard(props: AppointmentImportWizardProps) {
  if (!props.open) return null;
  return <OpenWizard {...props} />;
}

function OpenWizard({
  onOpenChange,
  onComplete,
  onManualEntry,
  onSeeImported,
  onImportTransactions,
  onCompletePatients,
  tariffs,
}: AppointmentImportWizardProps) {
  const t = useT();
  const [step, setStep] = useState<Step>('picker');
  const [sourceId, setSourceId] = useState('doctolib');
  const { importing, result, run } = useImportRun<DoctolibImportResult>(setStep, onComplete);
  const [resolutions, setResolutions] = useState<Resolutions>(new Map());
  const [options, setOptions] = useState<AppointmentOptions>({ selections: EMPTY_SELECTIONS, markHonoredAsPaid: true, upcomingAction: 'skip' });
  const changeOptions = (patch: Partial<AppointmentOptions>) => setOptions((current) => ({ ...current, ...patch }));
  const { selections } = options;
  const scanned = useScannedFile(appointmentImportApi.scan, (found) => {
    setResolutions(initialResolutions(found.conflicts));
    setStep('options');
  });
  const { text, scan } = scanned;

  const groups = useMemo(() => tariffGroups(tariffs), [tariffs]);
  // Every opening mounts this anew: the empty selections take their defaults.
  useEffect(() => {
    setOptions((current) => ({ ...current, selections: defaultSelections(current.selections, groups) }));
  }, [groups]);

  const close = () => onOpenChange(false);
  const closeThen = (next?: () => void) => () => {
    close();
    next?.();
  };
  const source = [...IMPORT_SOURCES, MANUAL_SOURCE].find((s) => s.id === sourceId) ?? MANUAL_SOURCE;

  const choose = (chosen: ImportSource) => {
    if (!chosen.enabled) return;
    setSourceId(chosen.id);
    if (chosen.id === 'manual') {
      close();
      onManualEntry?.();
    } else {
      setStep('upload');
    }
  };

  const startImport = async () => {
    if (text === null) return;
    if (!selections.honored || !selections.noShow || !selections.cancelled) {
      toast.error(t('import.error.missing_tariff'));
      return;
    }
    await run(() =>
      appointmentImportApi.import({
        csv_content: text,
        honored_tariff_id: Number(selections.honored),
        no_show_tariff_id: Number(selections.noShow),
        cancelled_tariff_id: Number(selections.cancelled),
        mark_honored_as_paid: options.markHonoredAsPaid,
        upcoming_status_action: options.upcomingAction,
        resolutions: [...resolutions.values()],
      }),
    );
  };

  const conflicts = scan !== null && scan.conflicts.length > 0;
  const importButton = (
    <Button disabled={importing} onClick={() => void startImport()}>
      {t('imports.conflicts.cta')}
    </Button>
  );
  const steps: ImportWizardStep<Step>[] = [
    {
      id: 'picker',
      body: <ImportSourcePicker sources={IMPORT_SOURCES} manualSource={MANUAL_SOURCE} selectedId={sourceId} onSelect={choose} />,
      cancel: true,
      action: (
        <Button disabled={!source.enabled} onClick={() => choose(source)}>
          {t('imports.picker.continue_with', { name: t(`imports.sources.${source.id}.name`) })}
        </Button>
      ),
    },
    {
      id: 'upload',
      body: (
        <ImportFileStep
          scanned={scanned}
          fileMeta={scan ? t('imports.file_chip.rows_utf8', { rows: scan.total_rows }) : 'UTF-8'}
          format="export_rdv.csv"
          testId="appointments-file-input"
        >
          <ol className="import-note__steps">
            {[1, 2, 3, 4, 5].map((n) => (
              <li key={n}>{t(`imports.doctolib.howto.step${n}`)}</li>
            ))}
          </ol>
          <Button variant="link" size="sm" onClick={() => void openImportHelp()}>
            {t('imports.doctolib.howto.link')}
          </Button>
        </ImportFileStep>
      ),
      onPrev: () => setStep('picker'),
      cancel: true,
    },
    {
      id: 'options',
      body: scan ? <AppointmentOptionsStep scan={scan} groups={groups} options={options} onChange={changeOptions} /> : null,
      onPrev: () => setStep('upload'),
      cancel: true,
      action: conflicts ? <Button onClick={() => setStep('conflicts')}>{t('common.next')}</Button> : importButton,
    },
    {
      id: 'conflicts',
      body: scan ? <ConflictsStep conflicts={scan.conflicts} resolutions={resolutions} onChange={setResolutions} /> : null,
      onPrev: () => setStep('options'),
      prevDisabled: importing,
      action: importButton,
    },
    ...finalSteps(
      result ? (
        <AppointmentResultStep
          result={result}
          onSeeImported={closeThen(onSeeImported)}
          onImportTransactions={closeThen(onImportTransactions)}
          onCompletePatients={closeThen(onCompletePatients)}
        />
      ) : null,
      t('imports.result.finish'),
      close,
    ),
  ];

  return <ImportWizardFrame title={t('import.title')} steps={steps} current={step} onClose={close} />;
}

export function ImportSourcePicker({
  sources,
  manualSource,
  selectedId,
  onSelect,
}: {
  sources: readonly ImportSource[];
  manualSource: ImportSource;
  selectedId: string;
  onSelect: (source: ImportSource) => void;
}) {
  const t = useT();
  const selected = sources.find((s) => s.id === selectedId) ?? manualSource;
  const entry = (source: ImportSource) => (
    <li key={source.id}>
      <button
        type="button"
        className={cn('source-entry', source.id === selected.id && 'source-entry--selected')}
        disabled={!source.enabled}
        aria-current={source.id === selected.id ? 'true' : undefined}
        onClick={() => onSelect(source)}
      >
        <SourceLogo source={source} />
        <span className="source-entry__name">{t(`imports.sources.${source.id}.name`)}</span>
        {!source.enabled ? <span className="pill pill--sm pill--neutral">{t('imports.picker.soon')}</span> : null}
      </button>
    </li>
  );
  return (
    <div className="source-picker">
      <nav className="source-picker__list" aria-label={t('import.title')}>
        <p className="eyebrow">{t('imports.picker.section.software')}</p>
        <ul>{sources.map(entry)}</ul>
        <p className="eyebrow">{t('imports.picker.section.other')}</p>
        <ul>{entry(manualSource)}</ul>
      </nav>
      <section className="source-preview" aria-labelledby="source-preview-name">
        <div className="source-preview__head">
          <SourceLogo source={selected} large />
          <div>
            <h3 id="source-preview-name" className="source-preview__name">
              {t(`imports.sources.${selected.id}.name`)}
            </h3>
            <p className="source-preview__format">{t(`imports.sources.${selected.id}.format`)}</p>
          </div>
          {selected.mostUsed ? <span className="source-preview__ribbon">{t('imports.picker.most_used')}</span> : null}
        </div>
        <p>{t(`imports.sources.${selected.id}.description`)}</p>
        {selected.bullets ? (
          <div className="import-note">
            <p className="import-note__title">{t('imports.picker.preview.what_imported')}</p>
            <ul className="import-note__list">
              {selected.bullets.map((key) => (
                <li key={key}>✓ {t(key)}</li>
              ))}
            </ul>
          </div>
        ) : null}
        {selected.howto ? (
          <details className="import-howto">
            <summary>{t('imports.picker.preview.howto', { name: t(`imports.sources.${selected.id}.name`) })}</summary>
            <ol>
              {selected.howto.map((key) => (
                <li key={key}>{t(key)}</li>
              ))}
            </ol>
          </details>
        ) : null}
      </section>
    </div>
  );
}

function SourceLogo({ source, large = false }: { source: ImportSource; large?: boolean }) {
  return (
    <span
      aria-hidden="true"
      className={cn('source-logo', large && 'source-logo--large')}
      style={{ background: source.color, color: 'hsl(var(--background))' }}
    >
      {source.letter}
    </span>
  );
}

function ImportRuleRow({
  count,
  title,
  sub,
  selectValue,
  selectOptions,
  onSelectChange,
  extra,
  isAction = false,
}: {
  count: number;
  title: string;
  sub: string;
  selectValue: string;
  selectOptions: { value: string; label: string }[];
  onSelectChange: (value: string) => void;
  extra?: ReactNode;
  isAction?: boolean;
}) {
  return (
    <div className="rule-row">
      <span className={cn('rule-row__count tabular-nums', isAction && 'rule-row__count--action')}>{count}</span>
      <div className="rule-row__text">
        <p className="rule-row__title">{title}</p>
        <p className="muted caption">{sub}</p>
        {extra}
      </div>
      <Select className="rule-row__select" aria-label={title} value={selectValue} onChange={(event) => onSelectChange(event.target.value)}>
        {selectOptions.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </Select>
    </div>
  );
}

// The three kinds of appointment priced by a tariff: their rows, the tariffs
// offered for each and where the choice is kept.
const TARIFF_RULES = [
  { kind: 'honored', text: 'honored', group: 'standard' },
  { kind: 'noShow', text: 'late', group: 'cancellation' },
  { kind: 'cancelled', text: 'early', group: 'cancellation' },
] as const;

function AppointmentOptionsStep({
  scan,
  groups,
  options: { selections, markHonoredAsPaid, upcomingAction },
  onChange,
}: {
  scan: DoctolibScanResult;
  groups: ReturnType<typeof tariffGroups>;
  options: AppointmentOptions;
  onChange: (patch: Partial<AppointmentOptions>) => void;
}) {
  const t = useT();
  const { locale } = useFormatters();
  const toImport = appointmentsToImport(scan);
  const tariffOptions = (list: TariffRow[]) => [
    { value: '', label: t('imports.options.resolver.early.skip') },
    ...list.map((tariff) => {
      const currency = normalizeCurrency(tariff.currency);
      return { value: String(tariff.id), label: `${displayTariffLabel(tariff, t)} — ${formatMoney(money(tariff.amount_minor, currency), locale)}` };
    }),
  ];
  return (
    <div className="stack-16">
      <ScanFigures
        detected={scan.total_rows}
        toImport={toImport}
        more={[
          { value: scan.upcoming_rows, label: t('imports.options.kpi.upcoming'), tone: 'orange' },
          { value: manualConflictCount(scan), label: t('imports.options.kpi.conflicts'), tone: 'mute' },
        ]}
      />
      <div>
        <h3 className="h4">{t('imports.options.resolver.title')}</h3>
        <p className="muted caption">{t('imports.options.resolver.sub')}</p>
      </div>
      <div className="rule-rows">
        {TARIFF_RULES.map(({ kind, text, group }) => (
          <ImportRuleRow
            key={kind}
            count={kind === 'honored' ? toImport : 0}
            title={t(`imports.options.resolver.${text}.title`)}
            sub={t(`imports.options.resolver.${text}.sub`)}
            selectValue={selections[kind]}
            selectOptions={tariffOptions(groups[group])}
            onSelectChange={(value) => onChange({ selections: { ...selections, [kind]: value } })}
            extra={
              kind === 'honored' ? (
                <label className="rule-row__check">
                  <input type="checkbox" checked={markHonoredAsPaid} onChange={(event) => onChange({ markHonoredAsPaid: event.target.checked })} />
                  {t('imports.options.resolver.honored.mark_paid')}
                </label>
              ) : undefined
            }
          />
        ))}
        <ImportRuleRow
          count={scan.upcoming_rows}
          isAction
          title={t('imports.options.resolver.upcoming.title')}
          sub={t('imports.options.resolver.upcoming.sub')}
          selectValue={upcomingAction}
          selectOptions={(['skip', 'completed', 'cancelled', 'no_show'] as const).map((value) => ({
            value,
            label: t(`imports.options.resolver.upcoming.${value}`),
          }))}
          onSelectChange={(value) => onChange({ upcomingAction: value as UpcomingAction })}
        />
      </div>
    </div>
  );
}

export function AppointmentResultStep({
  result,
  onSeeImported,
  onImportTransactions,
  onCompletePatients,
}: {
  result: DoctolibImportResult;
  onSeeImported: () => void;
  onImportTransactions: () => void;
  onCompletePatients: () => void;
}) {
  const t = useT();
  const inserted = result.inserted_rows ?? 0;
  const created = result.patients_created ?? 0;
  const skipped = result.skipped_rows ?? 0;
  return (
    <ImportOutcome
      result={result}
      done={inserted}
      ignored={skipped}
      kpis={(errors) => [
        { value: inserted, label: t('imports.result.kpi.imported'), tone: 'teal' },
        { value: created, label: t('imports.result.kpi.patients_created') },
        { value: skipped, label: t('imports.result.kpi.skipped'), tone: 'mute' },
        { value: errors, label: t('imports.result.kpi.errors'), tone: errors > 0 ? 'danger' : 'mute' },
      ]}
    >
      <div className="stack-8">
        <h3 className="h4">{t('imports.result.next_steps.title')}</h3>
        {(
          [
            ['see_sessions', ListChecks, 'hsl(var(--primary))', onSeeImported],
            ['import_transactions', Receipt, 'hsl(var(--warning) / 85%)', onImportTransactions],
            ['complete_patients', UserRoundPen, '#7B61FF', onCompletePatients],
          ] as const
        ).map(([key, icon, iconBg, onClick]) => (
          <NextStepButton
            key={key}
            title={t(`imports.result.next_steps.${key}`)}
            subtitle={t(`imports.result.next_steps.${key}.sub`, { count: created })}
            icon={icon}
            iconBg={iconBg}
            onClick={onClick}
            disabled={key === 'complete_patients' && created === 0}
          />
        ))}
      </div>
    </ImportOutcome>
  );
}
