import { driver, type DriveStep } from 'driver.js';
import 'driver.js/dist/driver.css';
import './tours.css';
import { useCallback, useEffect, useMemo, useRef } from 'react';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { useDatabaseLockStore } from '@/stores/databaseLock';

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

// An open dialog of the page (the start gate, the onboarding, a form): a
// tour never starts over it, and a running tour gives way to it.
function dialogIsOpen(): boolean {
  return document.querySelector('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]') !== null;
}

// A step's target as the window shows it, or nothing: an element outside the
// window's width (the sidebar slid away on a narrow window) or without a box
// is as good as gone, and its popover is then shown in the middle of the
// window rather than pointing at nothing. One below the fold is scrolled to.
function shownTarget(target: string): Element | undefined {
  const element = document.querySelector(`[data-tour-id="${target}"]`);
  if (!element) return undefined;
  const box = element.getBoundingClientRect();
  const shown = box.width > 0 && box.height > 0 && box.right > 0 && box.left < window.innerWidth;
  return shown ? element : undefined;
}

function runTour(id: TourId, steps: readonly TourStep[], onClosed?: () => void): void {
  let ended = false;
  let stopWatching = () => {};
  // `seen`: closed by the practitioner (remembered), rather than withdrawn
  // by the page (the practice was locked).
  const end = (seen: boolean) => {
    if (ended) return;
    ended = true;
    stopWatching();
    if (seen) markTourDone(id);
    tour.destroy();
    onClosed?.();
  };
  const tour = driver({
    showProgress: true,
    smoothScroll: true,
    nextBtnText: translateNow('tour.controls.next'),
    prevBtnText: translateNow('tour.controls.prev'),
    doneBtnText: translateNow('tour.controls.done'),
    // The library names its close button "Close" in every language.
    closeBtnLabel: translateNow('common.close'),
    progressText: translateNow('tour.controls.progress', { current: '{{current}}', total: '{{total}}' }),
    popoverClass: 'tour-popover',
    steps: steps.map(
      (step): DriveStep => ({
        // Looked up when the step is drawn: the sidebar may have slid in or
        // out since the tour started.
        element: () => shownTarget(step.target) as Element,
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
    // Closed in any way (done, the close button, Escape, the backdrop), at
    // any moment (also while its first step is still being drawn):
    // remembered as seen.
    onDestroyStarted: () => end(true),
  });
  // The overlay would sit over the gate or over a dialog the practitioner
  // opened from a step, taking its pointer and its keys: locking withdraws
  // the tour, a dialog ends it.
  const stopLock = useDatabaseLockStore.subscribe((state) => {
    if (!state.isDatabaseUnlocked) end(false);
  });
  const observer = new MutationObserver(() => {
    if (dialogIsOpen()) end(true);
  });
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-state'] });
  stopWatching = () => {
    stopLock();
    observer.disconnect();
  };
  tour.drive();
}

// Starts the tour 600 ms after a screen shows it with steps, unless it was
// seen before; leaving the screen first cancels the start. The screen counts
// as shown only once the practice is unlocked and no dialog covers it: until
// then the start waits.
export function useProductTour(id: TourId, steps: readonly TourStep[], onClosed?: () => void) {
  const hasSteps = steps.length > 0;
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  // The steps as they stand when the tour starts (the list's form may change
  // meanwhile).
  const latest = useRef({ steps, onClosed });
  latest.current = { steps, onClosed };
  useEffect(() => {
    if (!hasSteps || !unlocked || isTourDone(id)) return;
    let timer = 0;
    const attempt = () => {
      if (dialogIsOpen()) timer = window.setTimeout(attempt, START_DELAY_MS);
      else runTour(id, latest.current.steps, latest.current.onClosed);
    };
    timer = window.setTimeout(attempt, START_DELAY_MS);
    return () => window.clearTimeout(timer);
    // The steps' texts may change with the language; the start is decided once.
  }, [id, hasSteps, unlocked]);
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

// The list's step points at its first row: the table's on a wide list, the
// first card when the list is drawn as cards.
export function useSessionsTour(hasRows: boolean, asTable: boolean) {
  const entries = useMemo(
    () =>
      [
        ['tour-sessions-filters', 'filters', { side: 'bottom', align: 'start' }],
        [asTable ? 'tour-sessions-item-desktop' : 'tour-sessions-item-mobile', 'table', { side: 'top', align: 'start' }],
        ['tour-sessions-create', 'create', { side: 'bottom', align: 'end' }],
        ['tour-sessions-import', 'import', { side: 'bottom', align: 'end' }],
        ['tour-sessions-bulk', 'row_menu', { side: 'top', align: 'start' }],
      ] as [string, string, Partial<TourStep>][],
    [asTable],
  );
  const steps = useSteps('tour.sessions', entries);
  return useProductTour('sessions', hasRows ? steps : []);
}

const PATIENT_STEPS: [string, string, Partial<TourStep>?][] = [
  ['tour-patient-header', 'header'],
  ['tour-patient-timeline', 'timeline'],
  ['tour-patient-create', 'create', { side: 'bottom', align: 'end' }],
];
const NO_STEPS: readonly TourStep[] = [];

// Only over a record that is shown: an address without a patient has nothing
// to point at.
export function usePatientTour(shown = true) {
  const steps = useSteps('tour.patient', PATIENT_STEPS);
  return useProductTour('patient', shown ? steps : NO_STEPS);
}

const ACTIVITY_STEPS: [string, string, Partial<TourStep>?][] = [
  ['tour-activity-period', 'period'],
  ['tour-activity-revenue', 'revenue'],
  ['tour-activity-sessions', 'sessions'],
];
export function useActivityTour() {
  return useProductTour('activity', useSteps('tour.activity', ACTIVITY_STEPS));
}
