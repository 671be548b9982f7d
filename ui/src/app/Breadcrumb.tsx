import { useQuery } from '@tanstack/react-query';
import { Fragment } from 'react';
import { Link, useLocation } from 'react-router';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { sessionsApi } from '@/api/sessions';
import { Skeleton } from '@/components/ui';
import { formatDateMedium } from '@/i18n/dates';
import { patientDisplayName, readPatientNameOrder } from '@/i18n/names';
import { useLanguage, useT } from '@/i18n/react';
import { useDatabaseLockStore } from '@/stores/databaseLock';

export const SEGMENT_KEYS: Readonly<Record<string, string>> = {
  patients: 'sidebar.patients',
  sessions: 'sidebar.sessions',
  settings: 'sidebar.settings',
  'billing-tracking': 'sidebar.billing_tracking',
  'activity-tracking': 'sidebar.stats',
  agenda: 'sidebar.agenda',
  search: 'search.results.title',
  notes: 'patients.tabs.notes',
  new: 'shell.breadcrumb.create_new',
};

function PatientLabel({ id }: { id: string }) {
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const valid = /^\d+$/.test(id);
  const patient = useQuery({
    queryKey: queryKeys.patients.detail(id),
    queryFn: () => patientsApi.get(id),
    enabled: unlocked && valid,
  });
  if (patient.isLoading) return <BreadcrumbSkeleton />;
  const name = patient.data ? patientDisplayName(patient.data, readPatientNameOrder()) : '';
  return <>{name || id}</>;
}

function SessionLabel({ id }: { id: string }) {
  const t = useT();
  const language = useLanguage();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const numeric = /^\d+$/.test(id);
  const session = useQuery({
    queryKey: queryKeys.sessions.detail(id),
    queryFn: () => sessionsApi.get(id),
    enabled: unlocked && numeric,
  });
  const patientId = session.data?.patient_id;
  const patient = useQuery({
    queryKey: queryKeys.patients.detail(String(patientId)),
    queryFn: () => patientsApi.get(String(patientId)),
    enabled: unlocked && typeof patientId === 'number',
  });
  if (!numeric) return <>{id}</>;
  if (session.isLoading || patient.isLoading) return <BreadcrumbSkeleton />;
  const date = session.data?.date_start ? formatDateMedium(session.data.date_start, language) : '';
  const name = patient.data ? patientDisplayName(patient.data, readPatientNameOrder()) : '';
  if (date && date !== '—' && name) return <>{t('shell.breadcrumb.session', { date, patient: name })}</>;
  if (date && date !== '—') return <>{t('shell.breadcrumb.session_date_only', { date })}</>;
  return <>—</>;
}

function BreadcrumbSkeleton() {
  const t = useT();
  return <Skeleton aria-label={t('shell.breadcrumb.loading')} role="status" style={{ display: 'inline-block', width: 120, height: 14 }} />;
}

// The path cut into segments, the dashboard first; every item but the last
// is a link to the path up to it.
export function Breadcrumb() {
  const t = useT();
  const location = useLocation();
  const segments = location.pathname.split('/').filter((s) => s !== '');
  // `named`: a label that names a record (a patient, a session), as long as
  // the record's name; it gives up room first when the top bar is narrow.
  const items = [{ target: '/', label: <>{t('sidebar.dashboard')}</>, named: false }];
  segments.forEach((segment, index) => {
    const target = `/${segments.slice(0, index + 1).join('/')}`;
    const previous = segments[index - 1];
    let label;
    const keyed = Object.hasOwn(SEGMENT_KEYS, segment);
    if (keyed) label = <>{t(SEGMENT_KEYS[segment]!)}</>;
    else if (previous === 'patients') label = <PatientLabel id={decodeURIComponent(segment)} />;
    else if (previous === 'sessions') label = <SessionLabel id={decodeURIComponent(segment)} />;
    else label = <>{decodeURIComponent(segment)}</>;
    // The way back to the list keeps its filters.
    items.push({ target: target === '/sessions' ? `${target}${location.search}` : target, label, named: !keyed });
  });
  return (
    <nav className="breadcrumb" aria-label={t('shell.breadcrumb.label')}>
      <ol>
        {items.map((item, index) => (
          <Fragment key={index}>
            {index > 0 ? (
              <li className="breadcrumb__separator" aria-hidden="true">
                /
              </li>
            ) : null}
            <li className={item.named ? 'breadcrumb__item breadcrumb__item--named' : 'breadcrumb__item'}>
              {index === items.length - 1 ? (
                <span className="breadcrumb__current" aria-current="page">
                  {item.label}
                </span>
              ) : (
                <Link to={item.target}>{item.label}</Link>
              )}
            </li>
          </Fragment>
        ))}
      </ol>
    </nav>
  );
}
