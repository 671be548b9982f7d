import { ChevronLeft, ChevronRight, TriangleAlert } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useActivityTour } from '@/onboarding/tours';
import { DATABASE_UNLOCKED_EVENT } from '@/app/events';
import { Button, Card, PageHeader, SegmentedControl } from '@/components/ui';
import { useT } from '@/i18n/react';
import { FinancialPanel } from './FinancialPanel';
import { GRANULARITIES, readDay, type Granularity } from './period';
import { PracticePanel } from './PracticePanel';
import { useActivityData, useActivityPeriod, type ActivityPeriod, type ActivityTab } from './useActivity';
import './activity.css';

const TABS: readonly ActivityTab[] = ['financial', 'cabinet'];
type Choice = Granularity | 'all_data';

// "/activity-tracking": the practice's figures over a period, in a financial
// and a practice tab sharing one period selector.
export function ActivityTrackingScreen() {
  const t = useT();
  const [tab, setTab] = useState<ActivityTab>('financial');
  const [allData, setAllData] = useState<Record<ActivityTab, boolean>>({ financial: true, cabinet: true });
  const period = useActivityPeriod();
  const data = useActivityData(tab, period, allData.financial, allData.cabinet);
  useActivityTour();
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);

  const latestDay = useMemo(() => readDay(data.latestActivityDate), [data.latestActivityDate]);
  const { clampToLatestDate } = period;
  const refetchData = data.refetch;
  // When the latest activity day becomes known, show its period.
  const clampRef = useRef(clampToLatestDate);
  clampRef.current = clampToLatestDate;
  useEffect(() => {
    clampRef.current(latestDay);
  }, [latestDay]);
  useEffect(() => {
    window.addEventListener(DATABASE_UNLOCKED_EVENT, refetchData);
    return () => window.removeEventListener(DATABASE_UNLOCKED_EVENT, refetchData);
  }, [refetchData]);

  const choose = (choice: Choice) => {
    if (choice === 'all_data') {
      setAllData((flags) => ({ ...flags, [tab]: true }));
      return;
    }
    period.setGranularity(choice);
    period.clampToLatestDate(latestDay, choice);
    setAllData((flags) => ({ ...flags, [tab]: false }));
  };

  const onTabKey = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const moves: Record<string, number> = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: TABS.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    const next = (moves[event.key]! + TABS.length) % TABS.length;
    setTab(TABS[next]!);
    tabRefs.current[next]?.focus();
  };

  return (
    <div className="screen activity">
      <PageHeader title={t('activity_tracking.title')} description={t('activity_tracking.subtitle')} />
      <div role="tablist" aria-label={t('activity_tracking.title')} className="activity__tabs">
        {TABS.map((value, index) => (
          <button
            key={value}
            ref={(el) => {
              tabRefs.current[index] = el;
            }}
            type="button"
            role="tab"
            id={`activity-tab-${value}`}
            aria-selected={tab === value}
            aria-controls={`activity-tracking-tabpanel-${value}`}
            tabIndex={tab === value ? 0 : -1}
            className={tab === value ? 'activity__tab activity__tab--active' : 'activity__tab'}
            onClick={() => setTab(value)}
            onKeyDown={(event) => onTabKey(event, index)}
          >
            {t(`activity_tracking.tab.${value}`)}
          </button>
        ))}
      </div>
      <PeriodSelector tab={tab} allData={allData[tab]} period={period} onChoose={choose} />
      {data.error ? (
        <Card padding="compact" className="activity__error" role="alert">
          <TriangleAlert width={18} height={18} aria-hidden="true" />
          <span>{t(data.error)}</span>
          <Button variant="outline" size="sm" onClick={data.refetch}>
            {t('activity_tracking.retry')}
          </Button>
        </Card>
      ) : null}
      <div role="tabpanel" id={`activity-tracking-tabpanel-${tab}`} aria-labelledby={`activity-tab-${tab}`}>
        {tab === 'financial' ? (
          <FinancialPanel data={data} allData={allData.financial} comparisonLabel={period.comparisonLabel} />
        ) : (
          <PracticePanel data={data} allData={allData.cabinet} range={period.range} />
        )}
      </div>
    </div>
  );
}

function PeriodSelector({
  tab,
  allData,
  period,
  onChoose,
}: {
  tab: ActivityTab;
  allData: boolean;
  period: ActivityPeriod;
  onChoose: (choice: Choice) => void;
}) {
  const t = useT();
  const choices: Choice[] = [...GRANULARITIES, 'all_data'];
  const current: Choice = allData ? 'all_data' : period.granularity;
  const options = choices.map((value) => ({ value, label: t(`activity_tracking.period.${value}`) }));
  return (
    <Card padding="compact" className="activity__period" data-tour-id="tour-activity-period">
      <div className="activity__period-choices">
        <div className="activity__segmented">
          <SegmentedControl options={options} value={current} onChange={onChoose} size="sm" />
        </div>
        <select
          className="activity__select input"
          value={current}
          aria-label={t('activity_tracking.period.month')}
          onChange={(event) => onChoose(event.target.value as Choice)}
        >
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </div>
      <div className="activity__period-nav">
        <Button
          variant="ghost"
          size="icon"
          aria-label={t('activity_tracking.period.previous')}
          disabled={allData}
          onClick={period.goPrevious}
        >
          <ChevronLeft width={18} height={18} aria-hidden="true" />
        </Button>
        <span className="activity__period-label" data-testid="activity-period-label">
          {allData ? t('activity_tracking.period.all_data_label') : period.label}
        </span>
        <Button
          variant="ghost"
          size="icon"
          aria-label={t('activity_tracking.period.next')}
          disabled={allData || !period.canGoNext}
          onClick={period.goNext}
        >
          <ChevronRight width={18} height={18} aria-hidden="true" />
        </Button>
      </div>
      {tab === 'financial' ? (
        <div className={allData ? 'activity__comparison activity__comparison--off' : 'activity__comparison'}>
          {(['previous_period', 'previous_year'] as const).map((mode) => (
            <label key={mode} className="activity__radio">
              <input
                type="radio"
                name="activity-comparison"
                value={mode}
                checked={period.comparisonMode === mode}
                disabled={allData}
                onChange={() => period.setComparisonMode(mode)}
              />
              {t(`activity_tracking.comparison.${mode}`)}
            </label>
          ))}
        </div>
      ) : null}
    </Card>
  );
}
