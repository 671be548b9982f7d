import { Loader2 } from 'lucide-react';
import { lazy, Suspense } from 'react';
import { Button, Card, Skeleton } from '@/components/ui';
import { formatDateShort, formatTime } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import type { PatientSessionTimelineEntry } from './types';

// Fetched the first time a note is shown.
const NoteEditor = lazy(() => import('./NoteTextEditor'));

export interface PatientNotesTabProps {
  patientId: string;
  timeline: readonly PatientSessionTimelineEntry[];
  selectedSessionId: string | null;
  draft: string;
  saving: boolean;
  dirty: boolean;
  onSelectSession: (id: string) => void;
  onChangeDraft: (text: string) => void;
  onSave: () => void;
}

export function PatientNotesTab({
  timeline,
  selectedSessionId,
  draft,
  saving,
  dirty,
  onSelectSession,
  onChangeDraft,
  onSave,
}: PatientNotesTabProps) {
  const t = useT();
  const language = useLanguage();
  const selected = timeline.find((entry) => String(entry.session_id) === selectedSessionId) ?? null;
  return (
    <div className="patient-notes">
      <Card padding="compact" className="patient-notes__sessions">
        <h3 className="card__title patient-notes__title">{t('patients.detail.notes.sidebar_title')}</h3>
        {timeline.length === 0 ? (
          <p className="caption">{t('patients.detail.notes.empty')}</p>
        ) : (
          <ul className="patient-notes__list">
            {timeline.map((entry) => {
              const id = String(entry.session_id);
              const active = id === selectedSessionId;
              return (
                <li key={id}>
                  <button
                    type="button"
                    data-testid={`notes-session-${id}`}
                    aria-current={active || undefined}
                    className={cn('patient-notes__session', active && 'patient-notes__session--active')}
                    onClick={() => onSelectSession(id)}
                  >
                    <span className="tabular-nums">{formatDateShort(entry.date_start, language)}</span>
                    <span className="caption tabular-nums">{formatTime(entry.date_start, language)}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </Card>
      <Card padding="compact" className="patient-notes__editor">
        <h3 className="card__title patient-notes__title">{t('patients.detail.notes.editor_title')}</h3>
        {selected ? (
          <div className="stack-12">
            <p className="caption tabular-nums">
              {formatDateShort(selected.date_start, language)} · {formatTime(selected.date_start, language)}
            </p>
            <Suspense fallback={<Skeleton className="patient-notes__placeholder" />}>
              <NoteEditor value={draft} onChange={onChangeDraft} />
            </Suspense>
            <div className="patient-notes__footer">
              {dirty ? <span className="patient-notes__unsaved">{t('patients.detail.notes.unsaved')}</span> : null}
              <Button onClick={onSave} disabled={!dirty || saving} aria-busy={saving || undefined}>
                {saving ? <Loader2 className="spin" aria-hidden="true" /> : null}
                {saving ? t('patients.detail.notes.saving') : t('patients.detail.notes.save')}
              </Button>
            </div>
          </div>
        ) : (
          <p className="caption">{t('patients.detail.notes.empty')}</p>
        )}
      </Card>
    </div>
  );
}
