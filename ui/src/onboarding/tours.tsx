import { driver, type DriveStep } from 'driver.js';
import 'driver.js/dist/driver.css';
import { useCallback, useEffect, useMemo } from 'react';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';

export type TourId = 'global' | 'sessions' | 'patient' | 'activity';

export interface TourStep {
  target: string;
  title: string;
  description: string;
  side?: 'top' | 'bottom';
  align?: 'start' | 'end';
}

const START_DELAY_MS = 600;

export function tourDoneKey(id: TourId): string {
  return `tolvarin:tour:${id}:done`;
}

export function isTourDone(id: TourId): boolean {
  try {
    return window.localStorage.getItem(tourDoneKey(id)) === '1';
  } catch {
    return false;
  }
}

function markTourDone(id: TourId): void {
  try {
    window.localStorage.setItem(tourDoneKey(id), '1');
  } catch {
    // Storage refused: the tour may show again at the next visit.
  }
}

function runTour(id: TourId, steps: readonly TourStep[], onClosed?: () => void): void {
  const tour = driver({
    showProgress: true,
    smoothScroll: true,
    nextBtnText: translateNow('tour.controls.next'),
    prevBtnText: translateNow('tour.controls.prev'),
    doneBtnText: translateNow('tour.controls.done'),
    progressText: translateNow('tour.controls.progress', { current: '{{current}}', total: '{{total}}' }),
    popoverClass: 'tour-popover',
    steps: steps.map(
      (step): DriveStep => ({
        element: `[data-tour-id="${step.target}"]`,
        popover: { title: step.title, description: step.description, side: step.side, align: step.align },
      }),
    ),
    // The library marks the highlighted element as opening a dialog just
    // after this hook, in the same task; on a plain block (a card, a row)
    // those attributes are not allowed, so they go before anything is drawn.
    onHighlightStarted: (element) => {
      queueMicrotask(() => {
        for (const name of ['aria-haspopup', 'aria-expanded', 'aria-controls']) element?.removeAttribute(name);
      });
    },
    // Closed in any way (done, the close button, Escape, the backdrop):
    // remembered as seen.
    onDestroyed: () => {
      markTourDone(id);
      onClosed?.();
    },
  });
  tour.drive();
}

// Starts the tour 600 ms after a screen shows it with steps, unless it was
// seen before; leaving the screen first cancels the start.
export function useProductTour(id: TourId, steps: readonly TourStep[], onClosed?: () => void) {
  const hasSteps = steps.length > 0;
  useEffect(() => {
    if (!hasSteps || isTourDone(id)) return;
    const timer = window.setTimeout(() => runTour(id, steps, onClosed), START_DELAY_MS);
    return () => window.clearTimeout(timer);
    // The steps' texts may change with the language; the start is decided once.
  }, [id, hasSteps]);
  const startTour = useCallback(() => runTour(id, steps, onClosed), [id, steps, onClosed]);
  const resetTour = useCallback(() => {
    try {
      window.localStorage.removeItem(tourDoneKey(id));
    } catch {
      // Nothing stored.
    }
  }, [id]);
  return { startTour, resetTour };
}

function useSteps(prefix: string, entries: readonly [string, string, Partial<TourStep>?][]): TourStep[] {
  const t = useT();
  return useMemo(
    () =>
      entries.map(([target, key, place]) => ({
        target,
        title: t(`${prefix}.${key}.title`),
        description: t(`${prefix}.${key}.description`),
        ...place,
      })),
    [t, prefix, entries],
  );
}

const GLOBAL_STEPS = [
  ['tour-sessions', 'sessions'],
  ['tour-patients', 'patients'],
  ['tour-stats', 'stats'],
  ['tour-dashboard', 'dashboard'],
] as const satisfies readonly [string, string][];

// The sidebar's tour, after a first onboarding.
export function GlobalTour({ onDone }: { onDone: () => void }) {
  const steps = useSteps('tour.global', GLOBAL_STEPS);
  useProductTour('global', steps, onDone);
  useEffect(() => {
    if (isTourDone('global')) onDone();
  }, [onDone]);
  return null;
}

export function useSessionsTour(hasRows: boolean) {
  const narrow = typeof window !== 'undefined' && window.innerWidth < 768;
  const entries = useMemo(
    () =>
      [
        ['tour-sessions-filters', 'filters', { side: 'bottom', align: 'start' }],
        [narrow ? 'tour-sessions-item-mobile' : 'tour-sessions-item-desktop', 'table', { side: 'top', align: 'start' }],
        ['tour-sessions-create', 'create', { side: 'bottom', align: 'end' }],
        ['tour-sessions-import', 'import', { side: 'bottom', align: 'end' }],
        ['tour-sessions-bulk', 'row_menu', { side: 'top', align: 'start' }],
      ] as [string, string, Partial<TourStep>][],
    [narrow],
  );
  const steps = useSteps('tour.sessions', entries);
  return useProductTour('sessions', hasRows ? steps : []);
}

const PATIENT_STEPS: [string, string, Partial<TourStep>?][] = [
  ['tour-patient-header', 'header'],
  ['tour-patient-timeline', 'timeline'],
  ['tour-patient-create', 'create', { side: 'bottom', align: 'end' }],
];
export function usePatientTour() {
  return useProductTour('patient', useSteps('tour.patient', PATIENT_STEPS));
}

const ACTIVITY_STEPS: [string, string, Partial<TourStep>?][] = [
  ['tour-activity-period', 'period'],
  ['tour-activity-revenue', 'revenue'],
  ['tour-activity-sessions', 'sessions'],
];
export function useActivityTour() {
  return useProductTour('activity', useSteps('tour.activity', ACTIVITY_STEPS));
}
