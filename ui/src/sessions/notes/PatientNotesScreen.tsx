import { useQuery } from '@tanstack/react-query';
import { ArrowLeft } from 'lucide-react';
import { Link, useParams, useSearchParams } from 'react-router';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { cleanPatientNotesSearch } from '@/app/routeSearch';
import { Button, PageHeader, Skeleton } from '@/components/ui';
import { patientDisplayName } from '@/i18n/names';
import { useT } from '@/i18n/react';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { patientDetailPath } from '../SessionRows';
import type { PatientSummary } from '../types';
import { PatientNotesTab } from './PatientNotesTab';
import { usePatientNotes } from './usePatientNotes';

// "/patients/$id/notes": a patient's session notes, opened on the session of
// the address when it names one.
export function PatientNotesScreen() {
  const t = useT();
  const { id = '' } = useParams();
  const [searchParams] = useSearchParams();
  const { sessionId } = cleanPatientNotesSearch(searchParams);
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const patient = useQuery({
    queryKey: queryKeys.patients.detail(id),
    queryFn: () => patientsApi.get<PatientSummary>(id),
    enabled: unlocked && /^\d+$/.test(id),
  });
  const notes = usePatientNotes(id, sessionId);
  const name = patient.data ? patientDisplayName(patient.data) : '';

  return (
    <div className="screen notes-screen">
      <PageHeader
        title={name || (patient.isLoading ? <Skeleton style={{ height: 28, width: '14rem' }} /> : t('notes.editor_title'))}
        description={name ? t('notes.editor_title') : undefined}
        actions={
          <Button variant="outline" size="sm" asChild>
            <Link to={patientDetailPath(id)}>
              <ArrowLeft aria-hidden="true" />
              {t('notes.back_to_patient')}
            </Link>
          </Button>
        }
      />
      <PatientNotesTab notes={notes} />
    </div>
  );
}
