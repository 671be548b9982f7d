import { Loader2, Save } from 'lucide-react';
import { lazy, Suspense } from 'react';
import { Button, Card, ConfirmDialog, Skeleton } from '@/components/ui';
import { formatDateShort, formatTime } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { sessionStatusTone } from '../sessionList';
import type { PatientNotesState } from './usePatientNotes';
import './notes.css';

const SessionNotesEditor = lazy(() => import('./SessionNotesEditor'));

// The notes tab of a patient record: the patient's sessions on the left, the
// note of the chosen one in the middle. The state lives with the record.
export function PatientNotesTab({ notes }: { notes: PatientNotesState }) {
  const t = useT();
  const language = useLanguage();
  const { timeline, selectedEntry } = notes;

  return (
    <div className="notes-tab">
      <Card padding="compact" as="aside" className="notes-tab__sessions" aria-labelledby="notes-sessions-title">
        <h2 className="notes-tab__title" id="notes-sessions-title">
          {t('patients.detail.notes.sidebar_title')}
        </h2>
        {notes.isLoading ? (
          <div className="stack-8" role="status" aria-busy="true" aria-label={t('patients.detail.notes.loading')}>
            <Skeleton style={{ height: 44 }} />
            <Skeleton style={{ height: 44 }} />
            <Skeleton style={{ height: 44 }} />
          </div>
        ) : notes.isError ? (
          <p role="alert" className="notes-tab__error">
            {t('patients.detail.notes.error_loading')}
          </p>
        ) : timeline.length === 0 ? (
          <p className="notes-tab__empty">{t('patients.detail.notes.empty')}</p>
        ) : (
          <ul className="notes-tab__list">
            {timeline.map((entry) => {
              const selected = entry.session_id === notes.selectedSessionId;
              return (
                <li key={entry.session_id}>
                  <button
                    type="button"
                    data-testid={`notes-session-${entry.session_id}`}
                    aria-current={selected ? 'true' : undefined}
                    className={cn('notes-tab__session', selected && 'notes-tab__session--selected')}
                    onClick={() => notes.selectSession(entry.session_id)}
                  >
                    <span className="notes-tab__session-date">{formatDateShort(entry.date_start, language)}</span>
                    <span className="notes-tab__session-meta">
                      <span className={cn('notes-tab__dot', `notes-tab__dot--${sessionStatusTone(entry.status ?? '')}`)} aria-hidden="true" />
                      {formatTime(entry.date_start, language)}
                      {entry.status ? ` · ${t(`sessions.status.${entry.status}`)}` : ''}
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </Card>
      <Card padding="compact" as="section" className="notes-tab__editor" aria-labelledby="notes-editor-title">
        <div className="notes-tab__editor-head">
          <h2 className="notes-tab__title" id="notes-editor-title">
            {t('patients.detail.notes.editor_title')}
          </h2>
          {selectedEntry ? <span className="notes-tab__editor-date">{formatDateShort(selectedEntry.date_start, language)}</span> : null}
        </div>
        {selectedEntry ? (
          <>
            <Suspense fallback={<div className="notes-editor__placeholder" aria-busy="true" />}>
              <SessionNotesEditor value={notes.draft} onChange={notes.setDraft} label={t('patients.detail.notes.editor_title')} />
            </Suspense>
            <div className="notes-tab__footer">
              {notes.dirty ? (
                <span className="notes-tab__unsaved" role="status">
                  {t('patients.detail.notes.unsaved')}
                </span>
              ) : null}
              <Button disabled={!notes.dirty || notes.saving} onClick={() => void notes.save()}>
                {notes.saving ? <Loader2 className="spin" aria-hidden="true" /> : <Save aria-hidden="true" />}
                {notes.saving ? t('patients.detail.notes.saving') : t('patients.detail.notes.save')}
              </Button>
            </div>
          </>
        ) : notes.isLoading ? (
          <Skeleton style={{ height: '16rem' }} />
        ) : (
          <p className="notes-tab__empty">{t('patients.detail.notes.empty')}</p>
        )}
      </Card>
      <ConfirmDialog
        open={notes.guard.isConfirmOpen}
        variant="destructive"
        title={t('patients.detail.notes.discard_confirm.title')}
        description={t('patients.detail.notes.discard_confirm.description')}
        confirmLabel={t('patients.detail.notes.discard_confirm.confirm')}
        cancelLabel={t('patients.detail.notes.discard_confirm.cancel')}
        onConfirm={notes.guard.confirmDiscard}
        onCancel={notes.guard.cancelDiscard}
      />
    </div>
  );
}
