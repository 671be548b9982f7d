import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { AccountGate } from '@/account/AccountGate';
import { isInShell, listen } from '@/api/client';
import { invoicesApi } from '@/api/invoices';
import { onboardingApi } from '@/api/onboarding';
import { queryKeys } from '@/api/queryClient';
import { securityApi } from '@/api/security';
import { updaterApi } from '@/api/updater';
import { toast, Toaster } from '@/components/ui';
import { UnlockDatabaseModal } from '@/gate/UnlockDatabaseModal';
import { t } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { whenNoUnsavedWork } from '@/lib/useUnsavedChangesGuard';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { useNavigationStore } from '@/stores/navigation';
import { useIndexingStore } from '@/search/indexingStore';
import { addBreadcrumb, analyticsFlagsStore, captureEvent, newUiEnabled, onboardingVariant, telemetryConsentStore } from '@/telemetry';
import { applyConsentChoice } from '@/telemetry/applyConsent';
import { TelemetryConsentDialog } from '@/telemetry/TelemetryConsentDialog';
import { DATABASE_UNLOCKED_EVENT, dispatchWindowEvent } from './events';
import { RecoveryBanner } from './RecoveryBanner';
import { ScreenErrorBoundary } from './ScreenErrorBoundary';
import { readSidebarCollapsed, Sidebar, SIDEBAR_STORAGE_KEY } from './Sidebar';
import { TopBar } from './TopBar';
import { useAppVersion } from './useAppVersion';
import { useDiagnosticsExport } from './useDiagnosticsExport';
import { checkForUpdates, setAutoUpdateEnabled } from './updater';
import './shell.css';
import { useEmailQueueStore } from '@/invoices/emailQueueStore';
import { lazyNamed, useStaysTrue } from '@/lib/lazyNamed';

// What the start gate does not show is loaded when first needed: the page's
// first script holds the gate and the shell only.
const AboutDialog = lazyNamed(() => import('./AboutDialog'), 'AboutDialog');
const SupportDialog = lazyNamed(() => import('./SupportDialog'), 'SupportDialog');
const OnboardingWizard = lazyNamed(() => import('@/onboarding/OnboardingWizard'), 'OnboardingWizard');
const GlobalTour = lazyNamed(() => import('@/onboarding/tours'), 'GlobalTour');
const ChangeMasterPasswordDialog = lazyNamed(
  () => import('@/settings/ChangeMasterPasswordDialog'),
  'ChangeMasterPasswordDialog',
);
const SurveyDialog = lazyNamed(() => import('@/telemetry/SurveyDialog'), 'SurveyDialog');
const EmailQueuePanel = lazyNamed(() => import('@/invoices/EmailQueuePanel'), 'EmailQueuePanel');

interface IndexingStatus {
  status?: string;
  message?: string;
  done?: number;
  total?: number;
}

// What the shell does with the indexing status of the core: the top bar
// shows the work in progress (and, beside the search, that the model is out
// of reach: no toast for that), "ready" refreshes what is computed from the
// notes, the model's loading and failures are toasts.
export function handleIndexingStatus(payload: unknown): void {
  const { status, message, done, total } = (payload ?? {}) as IndexingStatus;
  useIndexingStore.getState().setStatus(status, done, total);
  if (status === 'ready') dispatchWindowEvent(DATABASE_UNLOCKED_EVENT);
  else if (status === 'loading_model') toast(t('indexing.loading_model'));
  else if (status === 'error') toast.error(t('indexing.error', { message: message ?? '' }));
}

// A route as a breadcrumb names it: identifiers and any other segment that
// is not a plain word of the route table become ":id".
export function routeTemplate(pathname: string): string {
  return pathname
    .split('/')
    .map((segment) => (segment === '' || /^[a-z_-]+$/.test(segment) ? segment : ':id'))
    .join('/');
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
  const tr = useT();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const version = useAppVersion();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const setDatabaseUnlocked = useDatabaseLockStore((s) => s.setDatabaseUnlocked);
  const changePasswordOpen = useDatabaseLockStore((s) => s.isChangePasswordOpen);
  const setChangePasswordOpen = useDatabaseLockStore((s) => s.setChangePasswordOpen);
  const resetPatientNavigation = useNavigationStore((s) => s.resetPatientNavigation);
  const consent = telemetryConsentStore((s) => s.consent);
  const setConsent = telemetryConsentStore((s) => s.setConsent);
  const flags = analyticsFlagsStore((s) => s.flags);
  const exportDiagnostics = useDiagnosticsExport();
  const { pathname } = useLocation();
  const [aboutOpen, setAboutOpen] = useState(false);
  const [supportOpen, setSupportOpen] = useState(false);
  const [collapsed, setCollapsed] = useState(readSidebarCollapsed);
  const [mobileOpen, setMobileOpen] = useState(false);
  // The wizard asked for again from the user menu; the global tour after a
  // first completion.
  const [onboardingRequested, setOnboardingRequested] = useState(false);
  const [globalTour, setGlobalTour] = useState(false);
  const onboardingStatus = useQuery({
    queryKey: queryKeys.onboarding.status,
    queryFn: () => onboardingApi.getStatus(),
    enabled: unlocked,
  });
  const showOnboarding = unlocked && (onboardingStatus.data === false || onboardingRequested);
  const surveyEnabled = unlocked && consent === 'granted';
  const surveyShown = useStaysTrue(surveyEnabled);
  const aboutShown = useStaysTrue(aboutOpen);
  const supportShown = useStaysTrue(supportOpen);
  const changePasswordShown = useStaysTrue(changePasswordOpen);
  const emailQueueShown = useStaysTrue(useEmailQueueStore((s) => Object.keys(s.jobs).length > 0 || s.isVisible));
  const onboardingDone = useCallback(() => {
    if (!onboardingRequested) setGlobalTour(true);
    setOnboardingRequested(false);
  }, [onboardingRequested]);

  // Core events, only inside the application.
  useEffect(() => {
    if (!isInShell()) return;
    const stops = [
      listen('indexing://status', handleIndexingStatus),
      listen('menu://preferences', () => navigate('/settings')),
      listen('menu://about', () => setAboutOpen(true)),
      listen('menu://contact-support', () => setSupportOpen(true)),
      listen('menu://check-updates', () => void checkForUpdates('menu')),
      listen('menu://export-diagnostics', () => void exportDiagnostics()),
    ];
    return () => stops.forEach((stop) => stop());
  }, [navigate, exportDiagnostics]);

  // Whether updates install by themselves, asked once; then the start-up
  // check (once per page load). A failed question counts as "yes".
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

  // Each screen opens at its top, whatever the offset the screen before it
  // was scrolled to (the scrolling area is the shell's, shared by all).
  const content = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [pathname]);

  // Each unlock asks the core to remove invoice files left without a session.
  useEffect(() => {
    if (!unlocked) return;
    invoicesApi
      .cleanupOrphanInvoices()
      .then((count) => {
        if (typeof count === 'number' && count > 0) toast.success(t('invoices.cleanup.success', { count }));
      })
      .catch(() => {});
  }, [unlocked]);

  const onUnlocked = useCallback(() => {
    // Whatever was read before the lock may have changed since (a restore,
    // a recovery-code unlock that used the code up): everything is read
    // afresh once asked for again.
    void queryClient.invalidateQueries(undefined, { cancelRefetch: false });
    setDatabaseUnlocked(true);
    dispatchWindowEvent(DATABASE_UNLOCKED_EVENT);
  }, [setDatabaseUnlocked, queryClient]);

  const lock = useCallback(() => {
    // A note being written is asked about first; locking never drops it
    // without a word.
    whenNoUnsavedWork(async () => {
      try {
        await securityApi.lockDatabase();
      } catch {
        // The database stays open; nothing changes on screen.
        return;
      }
      setDatabaseUnlocked(false);
      resetPatientNavigation();
      // The core's workers stopped with the lock: nothing is indexing any more.
      useIndexingStore.getState().setStatus('idle');
    });
  }, [setDatabaseUnlocked, resetPatientNavigation]);

  const closeMobile = useCallback(() => setMobileOpen(false), []);
  const checkMenu = useCallback(() => void checkForUpdates('menu'), []);

  const toggleCollapsed = () => {
    setCollapsed((previous) => {
      const next = !previous;
      try {
        window.localStorage.setItem(SIDEBAR_STORAGE_KEY, String(next));
      } catch {
        // Storage refused: the choice lasts until the page closes.
      }
      return next;
    });
  };

  return (
    <>
      <Toaster />
      <Suspense fallback={null}>
        {aboutShown ? (
          <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} onContactSupport={() => setSupportOpen(true)} version={version} />
        ) : null}
        {supportShown ? <SupportDialog open={supportOpen} onClose={() => setSupportOpen(false)} /> : null}
      </Suspense>
      <AccountGate onOpenAbout={() => setAboutOpen(true)} onCheckUpdates={checkMenu}>
        <UnlockDatabaseModal
          open={!unlocked}
          onUnlocked={onUnlocked}
          onOpenAbout={() => setAboutOpen(true)}
          onCheckUpdates={checkMenu}
        />
        {/* Loaded with the first script: opening one render after the gate,
            it must not wait for a file of its own. */}
        <OneRenderLater>
          <TelemetryConsentDialog open={consent === null} onAccept={() => setConsent('granted')} onDecline={() => setConsent('denied')} />
        </OneRenderLater>
        <Suspense fallback={null}>
          {showOnboarding ? <OnboardingWizard onComplete={onboardingDone} /> : null}
          {globalTour && unlocked ? <GlobalTour onDone={() => setGlobalTour(false)} /> : null}
          {surveyShown ? <SurveyDialog enabled={surveyEnabled} /> : null}
        </Suspense>
        <div className={cn('app', !unlocked && 'app--locked')} inert={!unlocked} aria-hidden={!unlocked || undefined}>
          <Sidebar
            collapsed={collapsed}
            onToggleCollapsed={toggleCollapsed}
            mobileOpen={mobileOpen}
            onCloseMobile={closeMobile}
            version={version}
            onOpenSettings={() => navigate('/settings')}
            onChangePassword={() => setChangePasswordOpen(true)}
            onRelaunchOnboarding={() => setOnboardingRequested(true)}
            onOpenAbout={() => setAboutOpen(true)}
            onLock={lock}
          />
          <div className="main-column">
            <TopBar onToggleNavigation={() => setMobileOpen((open) => !open)} />
            <main className="content" ref={content} aria-label={tr('app.title')}>
              {/* At the top of the screen and scrolling with it: it never
                  covers what the screen scrolls up. */}
              <RecoveryBanner />
              <ScreenErrorBoundary>
                <Suspense fallback={null}>
                  <Outlet />
                </Suspense>
              </ScreenErrorBoundary>
            </main>
          </div>
        </div>
        <Suspense fallback={null}>
          {emailQueueShown ? <EmailQueuePanel /> : null}
          {changePasswordShown ? (
            <ChangeMasterPasswordDialog open={changePasswordOpen} onOpenChange={setChangePasswordOpen} />
          ) : null}
        </Suspense>
      </AccountGate>
    </>
  );
}
