import { useQuery } from '@tanstack/react-query';
import { Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { isInShell, listen } from '@/api/client';
import { invoicesApi } from '@/api/invoices';
import { onboardingApi } from '@/api/onboarding';
import { queryKeys } from '@/api/queryClient';
import { securityApi } from '@/api/security';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { useEmailQueueStore } from '@/invoices/emailQueueStore';
import { cn } from '@/lib/cn';
import { lazyNamed, useStaysTrue } from '@/lib/lazyNamed';
import { whenNoUnsavedWork } from '@/lib/useUnsavedChangesGuard';
import { useIndexingStore } from '@/search/indexingStore';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { useNavigationStore } from '@/stores/navigation';
import { telemetryConsentStore } from '@/telemetry';
import { DATABASE_UNLOCKED_EVENT, dispatchWindowEvent } from './events';
import { RecoveryBanner } from './RecoveryBanner';
import { ScreenErrorBoundary } from './ScreenErrorBoundary';
import { readSidebarCollapsed, Sidebar, SIDEBAR_STORAGE_KEY } from './Sidebar';
import { TopBar } from './TopBar';
import { useDiagnosticsExport } from './useDiagnosticsExport';
import { checkForUpdates } from './updater';

// This file is loaded after the start gate's first screen: the practice's
// working area (sidebar, top bar, the routed screen) and the shell's
// listeners of the core's events. The start gate neither shows nor waits
// for any of it.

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

export interface ShellStartProps {
  onOpenAbout: () => void;
  onOpenSupport: () => void;
}

// The core's events the shell handles, whether or not anyone is signed in
// (only inside the application). The desktop window holds an event until the
// page listens to it, so none is lost while this file loads.
export function ShellStart({ onOpenAbout, onOpenSupport }: ShellStartProps) {
  const navigate = useNavigate();
  const exportDiagnostics = useDiagnosticsExport();

  useEffect(() => {
    if (!isInShell()) return;
    const stops = [
      listen('indexing://status', handleIndexingStatus),
      listen('menu://preferences', () => navigate('/settings')),
      listen('menu://about', onOpenAbout),
      listen('menu://contact-support', onOpenSupport),
      listen('menu://check-updates', () => void checkForUpdates('menu')),
      listen('menu://export-diagnostics', () => void exportDiagnostics()),
    ];
    return () => stops.forEach((stop) => stop());
  }, [navigate, exportDiagnostics, onOpenAbout, onOpenSupport]);

  return null;
}

export interface AppFrameProps {
  version: string;
  onOpenAbout: () => void;
}

// The working area and what opens over it once the database is open: while
// locked it is blurred and inert behind the start gate.
export function AppFrame({ version, onOpenAbout }: AppFrameProps) {
  const tr = useT();
  const navigate = useNavigate();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const setDatabaseUnlocked = useDatabaseLockStore((s) => s.setDatabaseUnlocked);
  const changePasswordOpen = useDatabaseLockStore((s) => s.isChangePasswordOpen);
  const setChangePasswordOpen = useDatabaseLockStore((s) => s.setChangePasswordOpen);
  const resetPatientNavigation = useNavigationStore((s) => s.resetPatientNavigation);
  const consent = telemetryConsentStore((s) => s.consent);
  const { pathname } = useLocation();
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
  const changePasswordShown = useStaysTrue(changePasswordOpen);
  const emailQueueShown = useStaysTrue(useEmailQueueStore((s) => Object.keys(s.jobs).length > 0 || s.isVisible));
  const onboardingDone = useCallback(() => {
    if (!onboardingRequested) setGlobalTour(true);
    setOnboardingRequested(false);
  }, [onboardingRequested]);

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
          onOpenAbout={onOpenAbout}
          onLock={lock}
        />
        <div className="main-column">
          <TopBar onToggleNavigation={() => setMobileOpen((open) => !open)} />
          {/* Under the top bar and staying with it, above the screen's own
              scrolling area: always in view, and never over the screen. */}
          <RecoveryBanner />
          <main className="content" ref={content} aria-label={tr('app.title')}>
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
    </>
  );
}
