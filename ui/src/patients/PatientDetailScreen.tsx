import { ChevronLeft } from 'lucide-react';
import { useEffect } from 'react';
import { useNavigate, useParams, useSearchParams } from 'react-router';
import { cleanPatientNotesSearch } from '@/app/routeSearch';
import { Button, Card, PagePanel } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { useNavigationStore } from '@/stores/navigation';
import { PatientCreateWizard } from './PatientCreateWizard';
import { PatientRecord } from './PatientRecord';
import './patients.css';

// "/patients/new" hosts the creation wizard; "/patients/<id>" the record.
export function PatientDetailScreen() {
  const t = useT();
  const navigate = useNavigate();
  const { id = '' } = useParams();
  const creating = id === 'new';
  const setPatientView = useNavigationStore((s) => s.setPatientView);
  const setSelectedPatientId = useNavigationStore((s) => s.setSelectedPatientId);
  const resetPatientNavigation = useNavigationStore((s) => s.resetPatientNavigation);
  const initialTab = useNavigationStore((s) => s.initialPatientTab);
  const initialSessionId = useNavigationStore((s) => s.initialPatientSessionId);

  useEffect(() => {
    setPatientView(creating ? 'create' : 'edit');
    setSelectedPatientId(creating ? null : id);
  }, [creating, id, setPatientView, setSelectedPatientId]);

  const backToList = () => {
    resetPatientNavigation();
    navigate('/patients');
  };

  return (
    <div className={cn('screen', 'patient-detail', creating && 'patient-detail--wizard')}>
      <Button variant="ghost" size="sm" className="patient-detail__back" onClick={backToList}>
        <ChevronLeft aria-hidden="true" />
        {t('patients.back_to_list')}
      </Button>
      {creating ? (
        <Card className="patient-detail__wizard">
          <PatientCreateWizard onSaved={backToList} onCancel={backToList} />
        </Card>
      ) : (
        <PatientRecord key={id} patientId={id} initialTab={initialTab} initialSessionId={initialSessionId} />
      )}
    </div>
  );
}

// "/patients/<id>/notes": the record opened on its notes, on one session
// when the address names it.
export function PatientNotesRoute() {
  const { id = '' } = useParams();
  const [searchParams] = useSearchParams();
  const { sessionId } = cleanPatientNotesSearch(searchParams);
  const setPatientView = useNavigationStore((s) => s.setPatientView);
  const setSelectedPatientId = useNavigationStore((s) => s.setSelectedPatientId);
  const setInitialPatientTab = useNavigationStore((s) => s.setInitialPatientTab);
  const setInitialPatientSessionId = useNavigationStore((s) => s.setInitialPatientSessionId);

  useEffect(() => {
    setSelectedPatientId(id);
    setPatientView('edit');
    setInitialPatientTab('notes');
    if (sessionId !== undefined) setInitialPatientSessionId(sessionId);
  }, [id, sessionId, setInitialPatientSessionId, setInitialPatientTab, setPatientView, setSelectedPatientId]);

  return (
    <div className="screen patient-detail">
      <PagePanel padding="sm" className="patient-detail__panel">
        <PatientRecord key={id} patientId={id} initialTab="notes" initialSessionId={sessionId ?? null} />
      </PagePanel>
    </div>
  );
}
