import { UserX } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import { isVariant } from '@/api/errors';
import { Card, EmptyState } from '@/components/ui';
import { usePatientTour } from '@/onboarding/tours';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { useNavigationStore } from '@/stores/navigation';
import { PatientNotesTab } from '@/sessions/notes/PatientNotesTab';
import { usePatientNotes } from '@/sessions/notes/usePatientNotes';
import { useTariffs } from '@/tariffs/useTariffs';
import { usePatient, usePatientBillingSummary, usePatientTimeline } from './data';
import { PatientBillingTab } from './PatientBillingTab';
import { PatientEditDialog } from './PatientEditDialog';
import { PatientEmailDialog } from './PatientEmailDialog';
import { PatientHeaderCard } from './PatientHeaderCard';
import { PatientOverviewTab } from './PatientOverviewTab';
import { newSessionHref, sessionProfileHref } from './record';

export const RECORD_TABS = ['overview', 'notes', 'billing'] as const;
export type RecordTab = (typeof RECORD_TABS)[number];

const isRecordTab = (value: string | null | undefined): value is RecordTab => (RECORD_TABS as readonly string[]).includes(value ?? '');

export interface PatientRecordProps {
  patientId: string;
  initialTab?: string | null;
  initialSessionId?: string | null;
  onOpenSession?: (sessionId: number) => void;
}

export function PatientTabs({ active, onChange }: { active: RecordTab; onChange: (tab: RecordTab) => void }) {
  const t = useT();
  const refs = useRef(new Map<RecordTab, HTMLButtonElement>());
  const onKeyDown = (event: KeyboardEvent, index: number) => {
    let next: number | null = null;
    if (event.key === 'ArrowRight') next = (index + 1) % RECORD_TABS.length;
    else if (event.key === 'ArrowLeft') next = (index - 1 + RECORD_TABS.length) % RECORD_TABS.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = RECORD_TABS.length - 1;
    if (next === null) return;
    event.preventDefault();
    const tab = RECORD_TABS[next]!;
    onChange(tab);
    refs.current.get(tab)?.focus();
  };
  return (
    <div className="patient-tabs" role="tablist" aria-label={t('patients.detail.tabs_label')}>
      {RECORD_TABS.map((tab, index) => (
        <button
          key={tab}
          ref={(el) => {
            if (el) refs.current.set(tab, el);
            else refs.current.delete(tab);
          }}
          id={`patient-tab-${tab}`}
          type="button"
          role="tab"
          aria-selected={tab === active}
          aria-controls={`patient-tab-panel-${tab}`}
          tabIndex={tab === active ? 0 : -1}
          className={cn('patient-tabs__tab', tab === active && 'patient-tabs__tab--active')}
          onClick={() => onChange(tab)}
          onKeyDown={(event) => onKeyDown(event, index)}
        >
          {t(`patients.detail.tab.${tab}`)}
        </button>
      ))}
    </div>
  );
}

// In place of a record the address cannot show: a patient that does not
// exist (any more), or one that could not be read.
function PatientUnavailable({ missing, onRetry }: { missing: boolean; onRetry: () => void }) {
  const t = useT();
  const navigate = useNavigate();
  const resetPatientNavigation = useNavigationStore((s) => s.resetPatientNavigation);
  const title = t(missing ? 'patients.detail.missing.title' : 'patients.detail.load_error');
  return (
    <Card as="section" aria-label={title} className="patient-record__unavailable">
      <EmptyState
        icon={UserX}
        size="lg"
        titleAs="h1"
        title={title}
        description={missing ? t('patients.detail.missing.description') : undefined}
        action={
          missing
            ? {
                label: t('patients.back_to_list'),
                onClick: () => {
                  resetPatientNavigation();
                  navigate('/patients');
                },
              }
            : { label: t('common.retry'), onClick: onRetry }
        }
      />
    </Card>
  );
}

// One patient: the header card, then the overview, notes and billing tabs.
export function PatientRecord({ patientId, initialTab, initialSessionId = null, onOpenSession }: PatientRecordProps) {
  const t = useT();
  const navigate = useNavigate();
  const patient = usePatient(patientId);
  // An id that is no number names no patient; the core's NotFound covers
  // the ones that never existed and the deleted ones.
  const missing = !/^\d+$/.test(patientId) || isVariant(patient.error, 'NotFound');
  const unavailable = missing || patient.isError;
  const { timeline } = usePatientTimeline(patientId);
  usePatientTour(!unavailable);
  const { tariffs } = useTariffs();
  const billing = usePatientBillingSummary(patientId);
  const mutuelleRemaining = billing.data?.mutuelle_remaining ?? 0;
  const notes = usePatientNotes(patientId, initialSessionId);
  const [tab, setTab] = useState<RecordTab>(isRecordTab(initialTab) ? initialTab : 'overview');
  const [editing, setEditing] = useState(false);
  const [writing, setWriting] = useState(false);

  useEffect(() => {
    if (isRecordTab(initialTab)) setTab(initialTab);
  }, [initialTab]);

  const openSession = onOpenSession ?? ((sessionId: number) => navigate(sessionProfileHref(sessionId)));

  if (unavailable) return <PatientUnavailable missing={missing} onRetry={() => void patient.refetch()} />;
  if (patient.isLoading) {
    return (
      <p className="patient-record__loading muted" role="status">
        {t('patients.form.loading')}
      </p>
    );
  }
  const record = patient.data;

  return (
    <div className="patient-record">
      {record ? (
        <PatientHeaderCard
          patient={record}
          sessionCount={timeline.length}
          mutuelleRemaining={mutuelleRemaining}
          onEdit={() => setEditing(true)}
          onWrite={() => setWriting(true)}
          onNewSession={() => navigate(newSessionHref(patientId))}
        />
      ) : null}
      <div className="patient-record__tabs">
        <PatientTabs active={tab} onChange={setTab} />
        <div id={`patient-tab-panel-${tab}`} role="tabpanel" aria-labelledby={`patient-tab-${tab}`} className="patient-record__panel">
          {tab === 'overview' && record ? (
            <PatientOverviewTab
              patient={record}
              timeline={timeline}
              tariffs={tariffs}
              mutuelleRemaining={mutuelleRemaining}
              onOpenSession={openSession}
            />
          ) : null}
          {tab === 'notes' ? <PatientNotesTab notes={notes} /> : null}
          {tab === 'billing' && record ? <PatientBillingTab patient={record} summary={billing} /> : null}
        </div>
      </div>
      {record ? <PatientEmailDialog patient={record} isOpen={writing} onClose={() => setWriting(false)} /> : null}
      {editing ? <PatientEditDialog patientId={patientId} onSaved={() => setEditing(false)} onCancel={() => setEditing(false)} /> : null}
    </div>
  );
}
