import { lazy, Suspense, useState } from 'react';
import type { FinancialSummary, RevenueBucket, TariffRevenue } from '@/api/contract.gen';
import { Button, Card, EmptyState, HelpTooltip, Skeleton, StatCard } from '@/components/ui';
import { useLanguage, useT } from '@/i18n/react';
import { MoneyText, toMoney, useFormatters } from '@/money';
import { displayTariffLabelText } from '@/tariffs/model';
import { bucketLabel } from './labels';
import { byCurrency, percentDelta } from './period';
import type { ActivityData } from './useActivity';

// The chart library is loaded only when a chart is drawn.
const RevenueBarChart = lazy(() => import('./RevenueBarChart'));

export const NET_REVENUE_RATE = 0.22;
export const TARIFF_COLORS = ['#488984', '#d97706', '#e4367a', '#7c3aed', '#374151', '#0891b2', '#16a34a', '#dc2626'];

export function FinancialPanel({ data, allData, comparisonLabel }: { data: ActivityData; allData: boolean; comparisonLabel: string }) {
  const t = useT();
  const language = useLanguage();
  const [breakdown, setBreakdown] = useState(false);
  const buckets = data.buckets.map((bucket) => ({ ...bucket, label: bucketLabel(bucket.label, t, language) }));
  if (!data.loading && data.summary.length === 0) {
    return (
      <Card>
        <EmptyState title={t('activity_tracking.empty')} description={t('activity_tracking.empty_description')} />
      </Card>
    );
  }
  return (
    <div className="activity__panel" data-tour-id="tour-activity-revenue">
      <FinancialKpiGrid data={data} allData={allData} comparisonLabel={comparisonLabel} />
      {allData && !data.loading ? <RevenueByTariffCard tariffs={data.tariffs} /> : null}
      {!data.loading ? (
        <div>
          <Button variant="outline" onClick={() => setBreakdown((shown) => !shown)}>
            {t(breakdown ? 'activity_tracking.financial.breakdown_hide' : 'activity_tracking.financial.breakdown_show')}
          </Button>
        </div>
      ) : null}
      {breakdown ? (
        <>
          <RevenueChart buckets={buckets} loading={data.loading} />
          <RevenueBreakdownTable buckets={buckets} />
        </>
      ) : null}
    </div>
  );
}

function MultiCurrencyNote({ count }: { count: number }) {
  const t = useT();
  return count > 1 ? <p className="activity__note">{t('activity_tracking.financial.multi_currency_note')}</p> : null;
}

function FinancialKpiGrid({ data, allData, comparisonLabel }: { data: ActivityData; allData: boolean; comparisonLabel: string }) {
  const t = useT();
  if (data.loading) {
    return (
      <div className="activity__kpis">
        {Array.from({ length: allData ? 4 : 7 }, (_, i) => (
          <StatCard key={i} label="" value="" loading />
        ))}
      </div>
    );
  }
  const several = data.summary.length > 1;
  return (
    <div className="activity__currencies">
      <MultiCurrencyNote count={data.summary.length} />
      {data.summary.map((s) => (
        <section key={s.currency} className="activity__currency" aria-label={s.currency}>
          {several ? <h2 className="activity__currency-code">{s.currency}</h2> : null}
          <div className="activity__kpis">
            <SummaryCards summary={s} allData={allData} comparisonLabel={comparisonLabel} />
          </div>
        </section>
      ))}
      {data.summary.length === 0 ? <span>{t('activity_tracking.empty')}</span> : null}
    </div>
  );
}

function SummaryCards({ summary: s, allData, comparisonLabel }: { summary: FinancialSummary; allData: boolean; comparisonLabel: string }) {
  const t = useT();
  const { number } = useFormatters();
  const money = (value: number) => <MoneyText money={toMoney(value, s.currency)} />;
  const withLabel = (delta: ReturnType<typeof percentDelta>) => (delta ? comparisonLabel : undefined);
  const total = percentDelta(s.total_revenue, s.comparison_total_revenue);
  const net = percentDelta(
    s.total_revenue * (1 - NET_REVENUE_RATE),
    s.comparison_total_revenue === null ? null : s.comparison_total_revenue * (1 - NET_REVENUE_RATE),
  );
  const sessions = percentDelta(s.session_count, s.comparison_session_count);
  const average = percentDelta(s.average_revenue_per_session, s.comparison_average_revenue);
  return (
    <>
      <StatCard label={t('activity_tracking.financial.total_revenue')} value={money(s.total_revenue)} delta={total} comparisonLabel={withLabel(total)} />
      {s.currency === 'EUR' ? (
        <StatCard
          label={t('activity_tracking.financial.net_revenue')}
          tooltip={t('activity_tracking.financial.net_revenue_tooltip')}
          value={money(s.total_revenue * (1 - NET_REVENUE_RATE))}
          delta={net}
          comparisonLabel={withLabel(net)}
        />
      ) : null}
      <div data-tour-id="tour-activity-sessions">
        <StatCard
          label={t('activity_tracking.financial.session_count')}
          value={number(s.session_count)}
          delta={sessions}
          comparisonLabel={withLabel(sessions)}
        />
      </div>
      <StatCard label={t('activity_tracking.financial.unpaid')} value={number(s.unpaid_session_count)} tone={s.unpaid_session_count > 0 ? 'danger' : 'default'} />
      {allData ? null : (
        <>
          <StatCard
            label={t('activity_tracking.financial.avg_revenue')}
            value={money(s.average_revenue_per_session)}
            delta={average}
            comparisonLabel={withLabel(average)}
          />
          <StatCard
            label={t('activity_tracking.financial.lost_cancelled')}
            value={money(s.lost_revenue_cancelled)}
            tone={s.lost_revenue_cancelled > 0 ? 'danger' : 'default'}
          />
          <StatCard
            label={t('activity_tracking.financial.lost_no_show_unpaid')}
            value={money(s.lost_revenue_no_show_unpaid)}
            tone={s.lost_revenue_no_show_unpaid > 0 ? 'danger' : 'default'}
          />
        </>
      )}
    </>
  );
}

function RevenueChart({ buckets, loading }: { buckets: readonly RevenueBucket[]; loading: boolean }) {
  const t = useT();
  if (loading) return <Skeleton style={{ height: 256 }} />;
  if (buckets.length === 0) return null;
  const groups = byCurrency(buckets);
  return (
    <Card className="activity__chart-card">
      <div className="row" style={{ gap: 6 }}>
        <h2 className="card__title">{t('activity_tracking.financial.chart_title', { granularity: '' })}</h2>
        <HelpTooltip text={t('activity_tracking.help.revenue_chart')} />
      </div>
      <MultiCurrencyNote count={groups.length} />
      {groups.map(([currency, rows]) => (
        <section key={currency} className="activity__chart" aria-label={currency}>
          {groups.length > 1 ? <h3 className="activity__currency-code">{currency}</h3> : null}
          <Suspense fallback={<Skeleton style={{ height: 288 }} />}>
            <RevenueBarChart
              rows={rows}
              currency={currency}
              currentName={t('activity_tracking.financial.current')}
              comparisonName={t('activity_tracking.financial.comparison')}
            />
          </Suspense>
        </section>
      ))}
    </Card>
  );
}

function RevenueBreakdownTable({ buckets }: { buckets: readonly RevenueBucket[] }) {
  const t = useT();
  const { number } = useFormatters();
  const groups = byCurrency(buckets);
  if (groups.length === 0) return null;
  return (
    <Card className="activity__breakdown">
      <MultiCurrencyNote count={groups.length} />
      {groups.map(([currency, rows]) => {
        const sessions = rows.reduce((n, r) => n + r.session_count, 0);
        const revenue = rows.reduce((n, r) => n + r.revenue, 0);
        const unpaid = rows.reduce((n, r) => n + r.unpaid_count, 0);
        const money = (value: number) => <MoneyText money={toMoney(value, currency)} />;
        return (
          <section key={currency} aria-label={currency}>
            {groups.length > 1 ? <h3 className="activity__currency-code">{currency}</h3> : null}
            <div className="activity__table-wrap">
              <table className="activity__table">
                <thead>
                  <tr>
                    <th>{t('activity_tracking.financial.sub_period')}</th>
                    <th>{t('activity_tracking.financial.session_count')}</th>
                    <th className="num">{t('activity_tracking.financial.total_revenue')}</th>
                    <th className="num">{t('activity_tracking.financial.avg_revenue')}</th>
                    <th>{t('activity_tracking.financial.unpaid')}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((row, i) => (
                    <tr key={`${row.label}-${i}`}>
                      <td>{row.label}</td>
                      <td>{number(row.session_count)}</td>
                      <td className="num">{money(row.revenue)}</td>
                      <td className="num">{money(row.session_count ? row.revenue / row.session_count : 0)}</td>
                      <td>{number(row.unpaid_count)}</td>
                    </tr>
                  ))}
                  <tr className="activity__total-row">
                    <td>{t('activity_tracking.financial.total')}</td>
                    <td>{number(sessions)}</td>
                    <td className="num">{money(revenue)}</td>
                    <td className="num">{money(sessions ? revenue / sessions : 0)}</td>
                    <td>{number(unpaid)}</td>
                  </tr>
                </tbody>
              </table>
            </div>
            <div className="activity__bucket-cards">
              {rows.map((row, i) => (
                <dl key={`${row.label}-${i}`} className="activity__bucket-card">
                  <dt className="activity__bucket-title">{row.label}</dt>
                  <dd>
                    {t('activity_tracking.financial.session_count')} · {number(row.session_count)}
                  </dd>
                  <dd>
                    {t('activity_tracking.financial.total_revenue')} · {money(row.revenue)}
                  </dd>
                  <dd>
                    {t('activity_tracking.financial.avg_revenue')} · {money(row.session_count ? row.revenue / row.session_count : 0)}
                  </dd>
                  <dd>
                    {t('activity_tracking.financial.unpaid')} · {number(row.unpaid_count)}
                  </dd>
                </dl>
              ))}
              <dl className="activity__bucket-card activity__bucket-card--total">
                <dt className="activity__bucket-title">{t('activity_tracking.financial.total')}</dt>
                <dd>
                  {t('activity_tracking.financial.session_count')} · {number(sessions)}
                </dd>
                <dd>
                  {t('activity_tracking.financial.total_revenue')} · {money(revenue)}
                </dd>
                <dd>
                  {t('activity_tracking.financial.unpaid')} · {number(unpaid)}
                </dd>
              </dl>
            </div>
          </section>
        );
      })}
    </Card>
  );
}

function RevenueByTariffCard({ tariffs }: { tariffs: readonly TariffRevenue[] }) {
  const t = useT();
  const { percent } = useFormatters();
  const groups = byCurrency(tariffs);
  if (groups.length === 0) return null;
  return (
    <Card className="activity__tariffs">
      <h2 className="card__title">{t('activity_tracking.financial.by_tariff')}</h2>
      <MultiCurrencyNote count={groups.length} />
      {groups.map(([currency, rows]) => (
        <section key={currency} aria-label={currency}>
          <div className="between">
            {groups.length > 1 ? <h3 className="activity__currency-code">{currency}</h3> : <span />}
            <strong>
              <MoneyText money={toMoney(rows.reduce((n, r) => n + r.revenue, 0), currency)} />
            </strong>
          </div>
          <ul className="activity__bars">
            {rows.map((row, i) => {
              const color = TARIFF_COLORS[i % TARIFF_COLORS.length];
              return (
                <li key={`${row.tariff_id ?? 'none'}-${i}`} className="activity__bar-row">
                  <span className="activity__swatch" style={{ background: color }} aria-hidden="true" />
                  <span className="activity__bar-label">{displayTariffLabelText(row.tariff_label, t)}</span>
                  <span className="activity__track">
                    <span className="activity__bar" style={{ width: `${Math.min(100, row.percentage)}%`, background: color }} />
                  </span>
                  <MoneyText money={toMoney(row.revenue, currency)} />
                  <span className="activity__share">{percent(row.percentage)} %</span>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </Card>
  );
}
