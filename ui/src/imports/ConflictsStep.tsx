import { AlertTriangle, Check, ChevronDown, Users } from 'lucide-react';
import { useMemo, useState } from 'react';
import type { DoctolibPatientConflict, DoctolibPatientResolution } from '@/api/imports';
import { Button } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useFormatters } from '@/money/react';
import { cn } from '@/lib/cn';
import {
  compareFields,
  createResolution,
  mergeResolution,
  switchedDataSource,
  type FieldComparison,
  type Resolutions,
} from './model';

const fullName = (first: string | null | undefined, last: string | null | undefined) =>
  `${first ?? ''} ${last ?? ''}`.trim();

export interface ConflictsStepProps {
  conflicts: readonly DoctolibPatientConflict[];
  resolutions: Resolutions;
  onChange: (next: Resolutions) => void;
}

// The patients of the file that match patients of the register: certain
// matches in a folded list, the others one card each.
export function ConflictsStep({ conflicts, resolutions, onChange }: ConflictsStepProps) {
  const t = useT();
  // Moved from the automatic list to the cards; lives as long as this step.
  const [demoted, setDemoted] = useState<ReadonlySet<number>>(new Set());
  const indexed = useMemo(() => conflicts.map((conflict, index) => ({ conflict, index })), [conflicts]);
  const automatic = indexed.filter(({ conflict, index }) => conflict.auto_merge && !demoted.has(index));
  const cards = indexed.filter(({ conflict, index }) => !conflict.auto_merge || demoted.has(index));

  const set = (resolution: DoctolibPatientResolution) => {
    const next = new Map(resolutions);
    next.set(resolution.csv_patient_id, resolution);
    onChange(next);
  };
  const mergeAll = () => {
    const next = new Map(resolutions);
    for (const { conflict } of cards) next.set(conflict.csv_patient_id, mergeResolution(conflict, next.get(conflict.csv_patient_id)));
    onChange(next);
  };
  const demote = (conflict: DoctolibPatientConflict, index: number) => {
    setDemoted((current) => new Set(current).add(index));
    const current = resolutions.get(conflict.csv_patient_id);
    set({
      ...(current ?? mergeResolution(conflict, undefined)),
      action: current?.action ?? 'merge',
      csv_patient_id: conflict.csv_patient_id,
      merge_kind: 'manual',
    });
  };

  return (
    <div className="stack-16">
      <div className="conflicts-summary">
        <Users aria-hidden="true" />
        <span>{t('imports.conflicts.summary', { autoCount: automatic.length, manualCount: cards.length })}</span>
        {cards.length > 0 ? (
          <Button variant="ghost" size="sm" onClick={mergeAll}>
            {t('imports.conflicts.merge_all')}
          </Button>
        ) : null}
      </div>
      {automatic.length > 0 ? (
        <AutoMergeList conflicts={automatic} onDemote={(conflict, index) => demote(conflict, index)} />
      ) : null}
      {cards.map(({ conflict, index }, position) => (
        <ConflictCard
          key={`${conflict.csv_patient_id}-${index}`}
          title={t('imports.conflicts.card.possible_duplicate', { index: position + 1, total: cards.length })}
          conflict={conflict}
          resolution={resolutions.get(conflict.csv_patient_id)}
          onActionChange={(action) =>
            set(
              action === 'merge'
                ? mergeResolution(conflict, resolutions.get(conflict.csv_patient_id))
                : createResolution(conflict, resolutions.get(conflict.csv_patient_id)),
            )
          }
          onFieldSourceToggle={() => {
            const current = resolutions.get(conflict.csv_patient_id) ?? mergeResolution(conflict, undefined);
            set({ ...current, data_source: switchedDataSource(current.data_source) });
          }}
        />
      ))}
    </div>
  );
}

export function AutoMergeList({
  conflicts,
  onDemote,
}: {
  conflicts: { conflict: DoctolibPatientConflict; index: number }[];
  onDemote: (conflict: DoctolibPatientConflict, index: number) => void;
}) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <div className="auto-merge">
      <button type="button" className="auto-merge__header" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Check aria-hidden="true" />
        <span>{t('imports.conflicts.auto.title', { count: conflicts.length })}</span>
        <ChevronDown aria-hidden="true" className={cn('auto-merge__chevron', open && 'auto-merge__chevron--open')} />
      </button>
      {open ? (
        <ul className="auto-merge__list">
          {conflicts.map(({ conflict, index }) => (
            <li key={`${conflict.csv_patient_id}-${index}`} className="auto-merge__item">
              <div>
                <p className="auto-merge__name">{fullName(conflict.csv_first_name, conflict.csv_last_name)}</p>
                <p className="muted caption">
                  {t('imports.conflicts.auto.target', {
                    name: fullName(conflict.existing_first_name, conflict.existing_last_name),
                  })}
                </p>
              </div>
              <Button variant="ghost" size="sm" onClick={() => onDemote(conflict, index)}>
                {t('imports.conflicts.auto.resolve_manually')}
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

function FieldValue({ value, highlight }: { value: string; highlight: boolean }) {
  if (value === '') return <span className="conflict-field__missing">—</span>;
  return <span className={cn(highlight && 'conflict-field__diff')}>{value}</span>;
}

export function ConflictCard({
  title,
  conflict,
  resolution,
  onActionChange,
  onFieldSourceToggle,
}: {
  title: string;
  conflict: DoctolibPatientConflict;
  resolution: DoctolibPatientResolution | undefined;
  onActionChange: (action: 'merge' | 'create') => void;
  onFieldSourceToggle: () => void;
}) {
  const t = useT();
  const { date } = useFormatters();
  const fields: FieldComparison[] = compareFields(conflict, resolution?.data_source);
  const differing = fields.filter((f) => f.differs).length;
  const action = resolution?.action === 'merge' ? 'merge' : resolution?.action === 'create_new' ? 'create' : null;
  const name = fullName(conflict.csv_first_name, conflict.csv_last_name);
  const side = (from: 'csv' | 'local') => (from === 'csv' ? 'CSV' : 'Tolvarin');

  return (
    <article className="conflict-card" aria-label={title}>
      {conflict.matched_by_doctolib_id ? (
        <p className="conflict-card__banner">
          <AlertTriangle aria-hidden="true" />
          {t('imports.conflicts.card.doctolib_id_info')}
        </p>
      ) : null}
      <header className="conflict-card__header">
        <AlertTriangle aria-hidden="true" />
        <h3 className="conflict-card__title">{title}</h3>
        <span className={cn('pill pill--sm', differing > 0 ? 'pill--warning' : 'pill--neutral')}>
          {differing > 0 ? t('imports.conflicts.card.fields_in_conflict', { count: differing }) : t('imports.conflicts.card.no_conflict')}
        </span>
      </header>
      <div className="conflict-card__identity">
        <div>
          <p className="conflict-card__name">{name}</p>
          <p className="muted caption">{conflict.csv_birth_date ? date(conflict.csv_birth_date) || conflict.csv_birth_date : ''}</p>
        </div>
        <span className="pill pill--sm pill--success">
          <Check aria-hidden="true" />
          {t('imports.conflicts.card.identity_match')}
        </span>
      </div>
      <div className="conflict-card__boxes">
        <div className="conflict-box">
          <p className="conflict-box__title">{t('imports.conflicts.card.in_csv')}</p>
          {fields.map((f) => (
            <p key={f.key} className="conflict-field">
              <span className="conflict-field__label">{f.label}</span>
              <FieldValue value={f.csv} highlight={f.differs} />
            </p>
          ))}
        </div>
        <div className="conflict-box">
          <p className="conflict-box__title">{t('imports.conflicts.card.in_tolvarin')}</p>
          {fields.map((f) => (
            <p key={f.key} className="conflict-field">
              <span className="conflict-field__label">{f.label}</span>
              <FieldValue value={f.local} highlight={f.differs} />
            </p>
          ))}
        </div>
        {action === 'create' ? (
          <div className="conflict-box conflict-box--split">
            <p className="conflict-box__title">{t('imports.conflicts.card.two_records')}</p>
            <p>{t('imports.conflicts.card.two_records_msg', { name })}</p>
            <p className="muted caption">{t('imports.conflicts.card.two_records_sub')}</p>
          </div>
        ) : (
          <div className="conflict-box conflict-box--merged">
            <p className="conflict-box__title">{t('imports.conflicts.card.after_merge')}</p>
            {fields.map((f) => (
              <p key={f.key} className="conflict-field">
                <span className="conflict-field__label">{f.label}</span>
                <FieldValue value={f.kept} highlight={false} />
                {f.differs ? (
                  <button type="button" className="pill pill--sm pill--info conflict-field__source" onClick={onFieldSourceToggle}>
                    {side(f.keptFrom ?? 'local')} ⇄
                  </button>
                ) : f.keptFrom ? (
                  <span className="pill pill--sm pill--neutral">{side(f.keptFrom)}</span>
                ) : null}
              </p>
            ))}
          </div>
        )}
      </div>
      <div className="conflict-card__actions">
        <div className="conflict-card__create">
          <Button
            variant={action === 'create' ? 'secondary' : 'outline'}
            size="sm"
            disabled={conflict.matched_by_doctolib_id}
            aria-pressed={action === 'create'}
            onClick={() => onActionChange('create')}
          >
            {t('imports.conflicts.action.create')}
          </Button>
          {conflict.matched_by_doctolib_id ? (
            <span className="muted caption">{t('imports.conflicts.action.create_disabled_doctolib')}</span>
          ) : null}
        </div>
        <span className="muted caption">
          {action === 'merge'
            ? t('imports.conflicts.hint.merge_done')
            : action === 'create'
              ? t('imports.conflicts.hint.create_done')
              : '—'}
        </span>
        <Button
          variant={action === 'merge' ? 'default' : 'outline'}
          size="sm"
          aria-pressed={action === 'merge'}
          onClick={() => onActionChange('merge')}
        >
          {t('imports.conflicts.action.merge')}
        </Button>
      </div>
    </article>
  );
}
