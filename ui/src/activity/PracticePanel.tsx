import { Info, Repeat, User, UserCheck, UserMinus, Users } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import type { CategoryCount, NoShowStats, PatientEngagement, StatusGroupCount } from '@/api/contract.gen';
import { errorMessageOf } from '@/api/errors';
import { statisticsApi } from '@/api/statistics';
import { Button, Card, EmptyState, HelpTooltip, Skeleton } from '@/components/ui';
import { useLanguage, useT } from '@/i18n/react';
import { useFormatters } from '@/money';
import { monthYearLabel } from './labels';
import type { DayRange } from './period';
import type { ActivityData } from './useActivity';

const STATUS_COLORS: Record<string, string> = {
  completed: 'hsl(var(--success))',
  to_do: 'hsl(var(--warning))',
  cancelled_no_show: 'hsl(var(--danger))',
};
const MODALITY_COLORS: Record<string, string> = {
  in_person: 'hsl(var(--primary))',
  remote: 'hsl(var(--warning))',
};
const MUTED = 'hsl(var(--muted-foreground))';

export function PracticePanel({ data, allData, range }: { data: ActivityData; allData: boolean; range: DayRange }) {
  const t = useT();
  const [details, setDetails] = useState(false);
  if (!data.loading && !data.engagement && !data.durations && !data.flow) {
    return (
      <Card>
        <EmptyState title={t('activity_tracking.empty')} description={t('activity_tracking.empty_description')} />
      </Card>
    );
  }
  if (!allData) {
    return (
      <div className="activity__panel">
        <PatientFlowCards data={data} />
        <div className="activity__pair">
          <BreakdownCard kind="modality" range={range} />
          <BreakdownCard kind="status" range={range} />
        </div>
      </div>
    );
  }
  return (
    <div className="activity__panel">
      <NoShowRateCard />
      <EngagementCards engagement={data.engagement} loading={data.loading} />
      {!data.loading ? (
        <div>
          <Button variant="outline" onClick={() => setDetails((shown) => !shown)}>
            {t(details ? 'activity_tracking.cabinet.details_hide' : 'activity_tracking.cabinet.details_show')}
          </Button>
        </div>
      ) : null}
      {details ? (
        <>
          <TherapyDurationCard data={data} />
          <EngagementFunnel engagement={data.engagement} />
        </>
      ) : null}
    </div>
  );
}

function share(part: number, whole: number): number {
  return whole > 0 ? (part / whole) * 100 : 0;
}

function MetricCard({
  label,
  help,
  value,
  subtitle,
  icon: Icon,
  progress,
}: {
  label: string;
  help: string;
  value: string;
  subtitle: ReactNode;
  icon: typeof User;
  progress?: number;
}) {
  return (
    <Card padding="compact" className="activity__metric">
      <div className="between">
        <span className="row" style={{ gap: 6 }}>
          <span className="eyebrow">{label}</span>
          <HelpTooltip text={help} />
        </span>
        <span className="activity__metric-icon" aria-hidden="true">
          <Icon width={16} height={16} />
        </span>
      </div>
      <div className="activity__metric-value">{value}</div>
      <div className="muted small">{subtitle}</div>
      {progress === undefined ? null : (
        <div className="activity__progress" aria-hidden="true">
          <span style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
        </div>
      )}
    </Card>
  );
}

function EngagementCards({ engagement: e, loading }: { engagement: PatientEngagement | null; loading: boolean }) {
  const t = useT();
  const { number, percent } = useFormatters();
  if (loading) {
    return (
      <div className="activity__metrics">
        {Array.from({ length: 6 }, (_, i) => (
          <Skeleton key={i} style={{ height: 120 }} />
        ))}
      </div>
    );
  }
  if (!e) return null;
  const active = Math.max(1, e.total_active_patients);
  const ofTotal = (n: number) => share(n, e.total_patients);
  const cards = [
    {
      key: 'total_patients_all',
      value: e.total_patients,
      progress: e.total_patients > 0 ? 100 : 0,
      subtitle: t('activity_tracking.cabinet.active_base'),
      icon: Users,
    },
    {
      key: 'zero_session_patients',
      value: e.zero_session_patients,
      progress: ofTotal(e.zero_session_patients),
      subtitle: t('activity_tracking.cabinet.of_total', { percentage: percent(ofTotal(e.zero_session_patients)) }),
      icon: UserMinus,
    },
    {
      key: 'active_patients',
      value: e.total_active_patients,
      progress: ofTotal(e.total_active_patients),
      subtitle: t('activity_tracking.cabinet.of_total', { percentage: percent(ofTotal(e.total_active_patients)) }),
      icon: UserCheck,
    },
    {
      key: 'single_session_patients',
      value: e.single_session_patients,
      progress: share(e.single_session_patients, active),
      subtitle: t('activity_tracking.cabinet.of_active', { percentage: percent(share(e.single_session_patients, active)) }),
      icon: User,
    },
  ];
  const above = [
    [3, e.above_3_sessions],
    [5, e.above_5_sessions],
    [10, e.above_10_sessions],
  ] as const;
  return (
    <div className="activity__metrics">
      {cards.map((c) => (
        <MetricCard
          key={c.key}
          label={t(`activity_tracking.cabinet.${c.key}`)}
          help={t(`activity_tracking.help.${c.key}`)}
          value={number(c.value)}
          subtitle={c.subtitle}
          icon={c.icon}
          progress={c.progress}
        />
      ))}
      {above.map(([count, value]) => (
        <MetricCard
          key={count}
          label={t('activity_tracking.cabinet.above_sessions', { count })}
          help={t('activity_tracking.help.above_sessions', { count })}
          value={number(value)}
          subtitle={t('activity_tracking.cabinet.of_active', { percentage: percent(share(value, active)) })}
          icon={Repeat}
          progress={share(value, active)}
        />
      ))}
    </div>
  );
}

function TherapyDurationCard({ data }: { data: ActivityData }) {
  const t = useT();
  const { number } = useFormatters();
  if (data.loading) return <Skeleton style={{ height: 192 }} />;
  const d = data.durations;
  if (!d) return null;
  const rows = [
    ['average', d.avg_days, d.avg_sessions],
    ['median', d.median_days, d.median_sessions],
    ['minimum', d.min_days, d.min_sessions],
    ['maximum', d.max_days, d.max_sessions],
  ] as const;
  return (
    <Card className="activity__durations">
      <h2 className="card__title">{t('activity_tracking.cabinet.therapy_duration')}</h2>
      <div className="activity__table-wrap activity__table-wrap--narrow">
        <table className="activity__table">
          <thead>
            <tr>
              <th />
              <th className="num">{t('activity_tracking.cabinet.in_days')}</th>
              <th className="num">{t('activity_tracking.cabinet.in_sessions')}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map(([key, days, sessions]) => (
              <tr key={key}>
                <td>{t(`activity_tracking.cabinet.${key}`)}</td>
                <td className="num">{number(days)} j</td>
                <td className="num">{number(sessions)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="activity__bucket-cards">
        {rows.map(([key, days, sessions]) => (
          <dl key={key} className="activity__bucket-card">
            <dt className="activity__bucket-title">{t(`activity_tracking.cabinet.${key}`)}</dt>
            <dd>
              {t('activity_tracking.cabinet.in_days')} · {number(days)} j
            </dd>
            <dd>
              {t('activity_tracking.cabinet.in_sessions')} · {number(sessions)}
            </dd>
          </dl>
        ))}
      </div>
      <p className="muted small">{t('activity_tracking.cabinet.sample_size', { count: d.sample_size })}</p>
    </Card>
  );
}

function EngagementFunnel({ engagement: e }: { engagement: PatientEngagement | null }) {
  const t = useT();
  const { number, percent } = useFormatters();
  if (!e) return null;
  const active = Math.max(1, e.total_active_patients);
  const rows = [
    [t('activity_tracking.cabinet.total_patients'), e.total_active_patients],
    ['> 3', e.above_3_sessions],
    ['> 5', e.above_5_sessions],
    ['> 10', e.above_10_sessions],
    ['> 20', e.above_20_sessions],
  ] as const;
  return (
    <Card className="activity__funnel">
      <h2 className="card__title">{t('activity_tracking.cabinet.funnel_title')}</h2>
      {rows.map(([label, count]) => {
        const value = Math.max(0, Math.min(100, share(count, active)));
        const figures = `${number(count)} (${percent(share(count, active))}%)`;
        return (
          <div key={label} className="activity__funnel-row">
            <div className="between">
              <span>{label}</span>
              <span>{figures}</span>
            </div>
            <meter min={0} max={100} value={value} aria-label={label} aria-description={figures} />
          </div>
        );
      })}
    </Card>
  );
}

function PatientFlowCards({ data }: { data: ActivityData }) {
  const t = useT();
  const { number } = useFormatters();
  if (!data.flow) return null;
  return (
    <div className="activity__pair">
      <MetricCard
        label={t('activity_tracking.cabinet.new_patients')}
        help={t('activity_tracking.help.new_patients')}
        value={number(data.flow.new_patients)}
        subtitle={t('activity_tracking.cabinet.current_period')}
        icon={UserCheck}
      />
      <MetricCard
        label={t('activity_tracking.cabinet.returning_patients')}
        help={t('activity_tracking.help.returning_patients')}
        value={number(data.flow.returning_patients)}
        subtitle={t('activity_tracking.cabinet.current_period')}
        icon={Repeat}
      />
    </div>
  );
}

function NoShowRateCard() {
  const t = useT();
  const [stats, setStats] = useState<NoShowStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tip, setTip] = useState(false);
  useEffect(() => {
    let live = true;
    statisticsApi
      .getNoShowStats()
      .then((answer) => live && setStats(answer))
      .catch((e: unknown) => live && setError(errorMessageOf(e)));
    return () => {
      live = false;
    };
  }, []);
  const language = useLanguage();
  const columns = [
    ['current_month', stats?.current],
    ['previous_month', stats?.previous_month],
    ['previous_year', stats?.previous_year],
  ] as const;
  return (
    <Card className="activity__no-show">
      <div className="row" style={{ gap: 6, position: 'relative' }}>
        <h2 className="card__title">{t('activity_tracking.no_show.title')}</h2>
        <span className="activity__info" onMouseEnter={() => setTip(true)} onMouseLeave={() => setTip(false)}>
          <Info width={16} height={16} aria-label={t('activity_tracking.no_show.tooltip')} />
          {tip ? <span className="activity__info-box">{t('activity_tracking.no_show.tooltip')}</span> : null}
        </span>
      </div>
      {error ? (
        <p className="activity__danger">{t(error)}</p>
      ) : (
        <div className="activity__no-show-columns">
          {columns.map(([key, rate], i) => (
            <div key={key} className="activity__no-show-column">
              <span className="eyebrow">{t(`activity_tracking.no_show.${key}`)}</span>
              <span className="muted small">{rate ? monthYearLabel(rate.label, language) : <Skeleton style={{ height: 14, width: 80 }} />}</span>
              {rate ? (
                i === 0 ? (
                  <span className="activity__no-show-rate">
                    <strong>{Math.round(rate.rate)}%</strong> {t('activity_tracking.no_show.suffix')}
                  </span>
                ) : (
                  <strong>{Math.round(rate.rate)}%</strong>
                )
              ) : null}
            </div>
          ))}
        </div>
      )}
    </Card>
  );
}

function BreakdownCard({ kind, range }: { kind: 'modality' | 'status'; range: DayRange }) {
  const t = useT();
  const { number } = useFormatters();
  const [rows, setRows] = useState<ReadonlyArray<{ key: string; count: number; percentage: number }> | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setError(null);
    setRows(null);
    const request =
      kind === 'modality'
        ? statisticsApi
            .getSessionModalityStats(range.from, range.to)
            .then((list: CategoryCount[]) => list.map((r) => ({ key: r.modality, count: r.count, percentage: r.percentage })))
        : statisticsApi
            .getSessionStatusStats(range.from, range.to)
            .then((list: StatusGroupCount[]) => list.map((r) => ({ key: r.group, count: r.count, percentage: r.percentage })));
    request.then((list) => live && setRows(list)).catch((e: unknown) => live && setError(errorMessageOf(e)));
    return () => {
      live = false;
    };
  }, [kind, range.from, range.to]);
  const colors = kind === 'modality' ? MODALITY_COLORS : STATUS_COLORS;
  const labelOf = (key: string) => {
    const full = `activity_tracking.cabinet.${kind}.${key}`;
    const text = t(full);
    return text === full ? key : text;
  };
  return (
    <Card className="activity__breakdown-card">
      <h2 className="card__title">{t(`activity_tracking.cabinet.${kind}_title`)}</h2>
      {error ? (
        <p className="activity__danger">{t(error)}</p>
      ) : rows === null ? (
        Array.from({ length: kind === 'modality' ? 2 : 3 }, (_, i) => <Skeleton key={i} style={{ height: 24, marginTop: 8 }} />)
      ) : rows.length === 0 ? (
        <p className="muted">{t('activity_tracking.empty')}</p>
      ) : (
        <ul className="activity__bars">
          {rows.map((row) => {
            const color = colors[row.key] ?? MUTED;
            return (
              <li key={row.key} className="activity__bar-row">
                <span className="activity__swatch" style={{ background: color }} aria-hidden="true" />
                <span className="activity__bar-label">{labelOf(row.key)}</span>
                <span className="activity__track">
                  <span className="activity__bar" style={{ width: `${Math.min(100, row.percentage)}%`, background: color }} />
                </span>
                <span>{number(row.count)}</span>
                <span className="activity__share">{Math.round(row.percentage)} %</span>
              </li>
            );
          })}
        </ul>
      )}
    </Card>
  );
}

