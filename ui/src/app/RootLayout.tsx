import { useQueryClient } from '@tanstack/react-query';
import { Suspense, useCallback, useEffect, useState, type ReactNode } from 'react';
import { useLocation } from 'react-router';
import { AccountGate } from '@/account/AccountGate';
import { isInShell } from '@/api/client';
import { updaterApi } from '@/api/updater';
import { Toaster } from '@/components/ui';
import { UnlockDatabaseModal } from '@/gate/UnlockDatabaseModal';
import { lazyNamed, useStaysTrue } from '@/lib/lazyNamed';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { addBreadcrumb, analyticsFlagsStore, captureEvent, newUiEnabled, onboardingVariant, telemetryConsentStore } from '@/telemetry';
import { applyConsentChoice } from '@/telemetry/applyConsent';
import { TelemetryConsentDialog } from '@/telemetry/TelemetryConsentDialog';
import { DATABASE_UNLOCKED_EVENT, dispatchWindowEvent } from './events';
import { FailureBoundary, LoadFailureCard } from './LoadFailure';
import { useAppVersion } from './useAppVersion';
import { checkForUpdates, setAutoUpdateEnabled } from './updater';
import './shell.css';

// The page's first script holds the start gate and what it shows; the rest
// is loaded when first needed. The working area behind the gate and the
// shell's listeners of the core's events (./AppFrame) are asked for once the
// gate's first screen has been painted, and arrive while it is on view: the
// gate never waits for them.
const AppFrame = lazyNamed(() => import('./AppFrame'), 'AppFrame');
const ShellStart = lazyNamed(() => import('./AppFrame'), 'ShellStart');
const AboutDialog = lazyNamed(() => import('./AboutDialog'), 'AboutDialog');
const SupportDialog = lazyNamed(() => import('./SupportDialog'), 'SupportDialog');

// A route as a breadcrumb names it: identifiers and any other segment that
// is not a plain word of the route table become ":id".
export function routeTemplate(pathname: string): string {
  return pathname
    .split('/')
    .map((segment) => (segment === '' || /^[a-z_-]+$/.test(segment) ? segment : ':id'))
    .join('/');
}

// A hidden window paints nothing (its animation frames wait for it to be
// shown): past this delay, what waits for the first paint goes ahead.
const FIRST_PAINT_LIMIT_MS = 250;

// False until the page's first screen has been painted: the task after the
// first animation frame (or the limit above, whichever comes first).
export function useFirstPaintDone(): boolean {
  const [done, setDone] = useState(false);
  useEffect(() => {
    let timer = 0;
    const finish = () => setDone(true);
    const frame = requestAnimationFrame(() => {
      window.clearTimeout(timer);
      timer = window.setTimeout(finish, 0);
    });
    timer = window.setTimeout(finish, FIRST_PAINT_LIMIT_MS);
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, []);
  return done;
}

// The consent question opens one render after the start gate, so that it is
// the later of the two dialogs: on top, and the one that keeps the focus and
// stays visible to assistive technology.
function OneRenderLater({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState(false);
  useEffect(() => setShown(true), []);
  return shown ? children : null;
}

export function RootLayout() {
  const queryClient = useQueryClient();
  const version = useAppVersion();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const setDatabaseUnlocked = useDatabaseLockStore((s) => s.setDatabaseUnlocked);
  const consent = telemetryConsentStore((s) => s.consent);
  const setConsent = telemetryConsentStore((s) => s.setConsent);
  const flags = analyticsFlagsStore((s) => s.flags);
  const painted = useFirstPaintDone();
  const { pathname } = useLocation();
  const [aboutOpen, setAboutOpen] = useState(false);
  const [supportOpen, setSupportOpen] = useState(false);
  const aboutShown = useStaysTrue(aboutOpen);
  const supportShown = useStaysTrue(supportOpen);

  // Whether updates install by themselves, asked once; then the start-up
  // check (once per page load). A failed question counts as "yes". Asked
  // with the first screen: the gate's own "check for updates" needs the
  // answer.
  useEffect(() => {
    if (!isInShell()) {
      setAutoUpdateEnabled(false);
      return;
    }
    let cancelled = false;
    updaterApi
      .isAutoUpdateEnabled()
      .catch(() => true)
      .then((enabled) => {
        if (cancelled) return;
        setAutoUpdateEnabled(enabled);
        void checkForUpdates('startup');
      });
    return () => {
      cancelled = true;
    };
  }, []);

  // Every choice seen, the stored one at first and each change after it, is
  // applied: product analytics follows it and the core hears it.
  useEffect(() => {
    if (consent) void applyConsentChoice(consent);
  }, [consent]);

  // Counted once shown and again whenever the flags it reports change (the
  // event is dropped while analytics does not run).
  const variant = onboardingVariant(flags);
  const newUi = newUiEnabled(flags);
  const flagsKnown = flags !== null;
  useEffect(() => {
    captureEvent('app_opened', { area: 'home', onboardingVariant: variant, newUiEnabled: newUi });
  }, [variant, newUi, flagsKnown]);

  useEffect(() => {
    addBreadcrumb({ category: 'navigation', message: routeTemplate(pathname) });
  }, [pathname]);

  const onUnlocked = useCallback(() => {
    // Whatever was read before the lock may have changed since (a restore,
    // a recovery-code unlock that used the code up): everything is read
    // afresh once asked for again. A read still on its way was made behind
    // the lock and may come back refused: it is made again too.
    void queryClient.invalidateQueries();
    setDatabaseUnlocked(true);
    dispatchWindowEvent(DATABASE_UNLOCKED_EVENT);
  }, [setDatabaseUnlocked, queryClient]);

  const openAbout = useCallback(() => setAboutOpen(true), []);
  const openSupport = useCallback(() => setSupportOpen(true), []);
  const checkMenu = useCallback(() => void checkForUpdates('menu'), []);

  return (
    <>
      <Toaster />
      <Suspense fallback={null}>
        {aboutShown ? (
          <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} onContactSupport={openSupport} version={version} />
        ) : null}
        {supportShown ? <SupportDialog open={supportOpen} onClose={() => setSupportOpen(false)} /> : null}
      </Suspense>
      {/* Without its file the shell only misses the core's events: the card
          in place of the working area says what is wrong. */}
      {painted ? (
        <FailureBoundary fallback={null}>
          <Suspense fallback={null}>
            <ShellStart onOpenAbout={openAbout} onOpenSupport={openSupport} />
          </Suspense>
        </FailureBoundary>
      ) : null}
      <AccountGate onOpenAbout={openAbout} onCheckUpdates={checkMenu}>
        <UnlockDatabaseModal open={!unlocked} onUnlocked={onUnlocked} onOpenAbout={openAbout} onCheckUpdates={checkMenu} />
        {/* Loaded with the first script: opening one render after the gate,
            it must not wait for a file of its own. */}
        <OneRenderLater>
          <TelemetryConsentDialog open={consent === null} onAccept={() => setConsent('granted')} onDecline={() => setConsent('denied')} />
        </OneRenderLater>
        {painted ? (
          <FailureBoundary fallback={<LoadFailureCard />}>
            <Suspense fallback={null}>
              <AppFrame version={version} onOpenAbout={openAbout} />
            </Suspense>
          </FailureBoundary>
        ) : null}
      </AccountGate>
    </>
  );
}
