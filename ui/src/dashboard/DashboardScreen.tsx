import { Activity, CircleAlert, TriangleAlert, User, Users } from 'lucide-react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { Link, useNavigate } from 'react-router';
import type { DashboardStats, RecentPatient } from '@/api/contract.gen';
import { dashboardApi } from '@/api/dashboard';
import { queryKeys } from '@/api/queryClient';
import { DATABASE_UNLOCKED_EVENT } from '@/app/events';
import { Button, Card, EmptyState, Skeleton, StatTile } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useFormatters } from '@/money/react';
import { PatientAvatar } from '@/patients/PatientAvatar';
import { useAccountStore } from '@/stores/account';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { BillingReadinessCard } from './BillingReadinessCard';
import { EMPTY_DASHBOARD_STATS, greetingName, localDay, sessionListHref } from './dashboard';
import '@/patients/patients.css';
import './dashboard.css';

const RECENT_PATIENTS = 5;
const NO_RECENT: readonly RecentPatient[] = Object.freeze([]);

// The home screen "/": a greeting, three figures leading to their lists, the
// billing set-up still missing and the five most recent patients.
export function DashboardScreen() {
  const t = useT();
  const { number, date } = useFormatters();
  const navigate = useNavigate();
  const firstName = useAccountStore((s) => s.practitionerFirstName);
  const lastName = useAccountStore((s) => s.practitionerLastName);
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const queryClient = useQueryClient();
  // Asked once each and kept until a write to the sessions or the patients
  // invalidates them (or the notes search turns ready, for its two flags).
  const statsQuery = useQuery({
    queryKey: queryKeys.dashboard.stats(localDay()),
    queryFn: () => dashboardApi.getStats(),
    enabled: unlocked,
    staleTime: Infinity,
  });
  const recentQuery = useQuery({
    queryKey: queryKeys.dashboard.recentPatients(RECENT_PATIENTS),
    queryFn: () => dashboardApi.getRecentPatients(RECENT_PATIENTS),
    enabled: unlocked,
    staleTime: Infinity,
  });
  const stats: DashboardStats = statsQuery.data ?? EMPTY_DASHBOARD_STATS;
  const recent: readonly RecentPatient[] = Array.isArray(recentQuery.data) ? recentQuery.data : NO_RECENT;
  const loading = statsQuery.isPending || recentQuery.isPending;
  const error = statsQuery.isError || recentQuery.isError ? 'dashboard.error' : null;
  const retry = () => {
    void statsQuery.refetch();
    void recentQuery.refetch();
  };

  useEffect(() => {
    const refresh = () =>
      void queryClient.invalidateQueries({ queryKey: queryKeys.dashboard.all }, { cancelRefetch: false });
    window.addEventListener(DATABASE_UNLOCKED_EVENT, refresh);
    return () => window.removeEventListener(DATABASE_UNLOCKED_EVENT, refresh);
  }, [queryClient]);

  const name = greetingName(firstName, lastName);
  const tiles = [
    { key: 'total_patients', icon: User, value: stats.total_patients, to: '/patients', danger: false },
    { key: 'sessions_week', icon: Activity, value: stats.sessions_this_week, to: sessionListHref(), danger: false },
    {
      key: 'unpaid',
      icon: CircleAlert,
      value: stats.unpaid_sessions,
      to: sessionListHref({ paymentStatus: 'unpaid', dateTo: localDay() }),
      danger: stats.unpaid_sessions > 0,
    },
  ];

  return (
    <div className="screen dashboard">
      <Card padding="spacious" className="dashboard__greeting">
        <h1 className="page-header__title">{name ? t('dashboard.welcome_named', { name }) : t('dashboard.welcome')}</h1>
        <p className="muted small">{t('dashboard.subtitle')}</p>
      </Card>

      {error ? (
        <Card padding="compact" className="dashboard__error" role="alert">
          <TriangleAlert width={18} height={18} aria-hidden="true" />
          <span>{t(error)}</span>
          <Button variant="outline" size="sm" onClick={retry}>
            {t('dashboard.retry')}
          </Button>
        </Card>
      ) : null}

      <div className="dashboard__tiles">
        {tiles.map((tile) => (
          <Link key={tile.key} to={tile.to} className="dashboard__tile-link" data-testid={`dashboard-tile-${tile.key}`}>
            <StatTile
              label={t(`dashboard.stats.${tile.key}`)}
              value={number(tile.value)}
              icon={tile.icon}
              tone={tile.danger ? 'danger' : 'default'}
              loading={loading}
            />
          </Link>
        ))}
      </div>

      <BillingReadinessCard />

      <Card padding="spacious" className="dashboard__recent">
        <div className="between">
          <h2 className="card__title">{t('dashboard.recent_patients.title')}</h2>
          <Button variant="ghost" size="sm" onClick={() => navigate('/patients')}>
            {t('dashboard.recent_patients.view_all')}
          </Button>
        </div>
        {loading ? (
          <div className="dashboard__recent-list">
            {[0, 1, 2, 3].map((i) => (
              <Skeleton key={i} style={{ height: 44 }} />
            ))}
          </div>
        ) : recent.length === 0 ? (
          <EmptyState
            icon={Users}
            title={t('dashboard.recent_patients.empty')}
            description={t('dashboard.recent_patients.empty_description')}
            action={{ label: t('patients.section.add'), onClick: () => navigate('/patients/new') }}
          />
        ) : (
          <ul className="dashboard__recent-list">
            {recent.map((patient) => (
              <li key={patient.id}>
                <button type="button" className="dashboard__recent-row" onClick={() => navigate(`/patients/${patient.id}`)}>
                  <PatientAvatar id={String(patient.id)} patient={patient} size={40} />
                  <span className="dashboard__recent-name">
                    <span className="dashboard__recent-title">
                      {patient.first_name} {patient.last_name}
                    </span>
                    <span className="muted small">
                      {t('dashboard.recent_patients.last_session', { date: patient.last_session_date ? date(patient.last_session_date) : '' })}
                    </span>
                  </span>
                  <span aria-hidden="true">→</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
