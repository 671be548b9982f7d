import {
  BarChart3,
  CalendarDays,
  LayoutDashboard,
  PanelLeftClose,
  PanelLeftOpen,
  ReceiptText,
  Stethoscope,
  Users,
  X,
  type LucideIcon,
} from 'lucide-react';
import { useEffect, useRef } from 'react';
import { Link, useLocation } from 'react-router';
import { Eyebrow } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { useAccountStore } from '@/stores/account';
import { useNavigationStore } from '@/stores/navigation';
import { BUILD_ID } from './buildConfig';
import { Logo } from './Logo';
import { UserMenu } from './UserMenu';

export const SIDEBAR_STORAGE_KEY = 'tolvarin:sidebar:collapsed';

export interface SidebarEntry {
  id: string;
  labelKey: string;
  target: string;
  icon: LucideIcon;
}

export const SIDEBAR_ENTRIES: readonly SidebarEntry[] = [
  { id: 'dashboard', labelKey: 'sidebar.dashboard', target: '/', icon: LayoutDashboard },
  { id: 'patients', labelKey: 'sidebar.patients', target: '/patients', icon: Users },
  { id: 'sessions', labelKey: 'sidebar.sessions', target: '/sessions', icon: Stethoscope },
  { id: 'billing-tracking', labelKey: 'sidebar.billing_tracking', target: '/billing-tracking', icon: ReceiptText },
  { id: 'agenda', labelKey: 'sidebar.agenda', target: '/agenda', icon: CalendarDays },
  { id: 'stats', labelKey: 'sidebar.stats', target: '/activity-tracking', icon: BarChart3 },
];

export function readSidebarCollapsed(): boolean {
  try {
    return window.localStorage.getItem(SIDEBAR_STORAGE_KEY) === 'true';
  } catch {
    return false;
  }
}

export function isEntryCurrent(entry: SidebarEntry, pathname: string): boolean {
  if (pathname === entry.target) return true;
  return entry.id === 'sessions' && pathname.startsWith('/sessions/');
}

export interface SidebarProps {
  collapsed: boolean;
  onToggleCollapsed: () => void;
  mobileOpen: boolean;
  onCloseMobile: () => void;
  version: string;
  onOpenSettings: () => void;
  onChangePassword: () => void;
  onRelaunchOnboarding: () => void;
  onOpenAbout: () => void;
  onLock: () => void;
}

export function Sidebar({
  collapsed,
  onToggleCollapsed,
  mobileOpen,
  onCloseMobile,
  version,
  onOpenSettings,
  onChangePassword,
  onRelaunchOnboarding,
  onOpenAbout,
  onLock,
}: SidebarProps) {
  const t = useT();
  const location = useLocation();
  const selectMenu = useNavigationStore((s) => s.selectMenu);
  const lastAgendaSearch = useNavigationStore((s) => s.lastAgendaSearch);
  const firstName = useAccountStore((s) => s.practitionerFirstName);
  const lastName = useAccountStore((s) => s.practitionerLastName);
  const email = useAccountStore((s) => s.practitionerEmail);
  const identity = { firstName, lastName, email };
  const closeButton = useRef<HTMLButtonElement>(null);

  // The narrow drawer takes the focus when it slides in; Escape closes it
  // and gives the focus back to the menu button of the top bar.
  useEffect(() => {
    if (!mobileOpen) return;
    closeButton.current?.focus();
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      onCloseMobile();
      document.querySelector<HTMLElement>('.topbar__menu')?.focus();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [mobileOpen, onCloseMobile]);

  const targetOf = (entry: SidebarEntry) => {
    // The list keeps its filters when the sessions entry is followed from a
    // sessions page; the agenda opens as it was last left.
    if (entry.id === 'sessions' && location.pathname.startsWith('/sessions')) return `${entry.target}${location.search}`;
    if (entry.id === 'agenda') {
      const search = new URLSearchParams({ view: lastAgendaSearch.view, showCancelled: String(lastAgendaSearch.showCancelled) });
      return `${entry.target}?${search.toString()}`;
    }
    return entry.target;
  };

  return (
    <>
      {mobileOpen ? <div className="sidebar__backdrop" onClick={onCloseMobile} aria-hidden="true" /> : null}
      <aside className={cn('sidebar', collapsed && 'sidebar--collapsed', mobileOpen && 'sidebar--open')}>
        <div className="sidebar__head">
          <Link to="/" className="sidebar__home" onClick={onCloseMobile}>
            <Logo variant={collapsed ? 'mark' : 'horizontal'} height={collapsed ? 32 : 30} alt={t('about.logo_alt')} />
          </Link>
          <button
            type="button"
            className="sidebar__icon-button sidebar__collapse"
            onClick={onToggleCollapsed}
            aria-label={collapsed ? t('sidebar.expand') : t('sidebar.collapse')}
            title={collapsed ? t('sidebar.expand') : t('sidebar.collapse')}
          >
            {collapsed ? <PanelLeftOpen width={18} height={18} aria-hidden="true" /> : <PanelLeftClose width={18} height={18} aria-hidden="true" />}
          </button>
          <button
            ref={closeButton}
            type="button"
            className="sidebar__icon-button sidebar__close"
            onClick={onCloseMobile}
            aria-label={t('sidebar.close_navigation')}
          >
            <X width={18} height={18} aria-hidden="true" />
          </button>
        </div>
        <nav className="sidebar__nav" aria-label={t('sidebar.main')}>
          {!collapsed ? <Eyebrow>{t('sidebar.main')}</Eyebrow> : null}
          <ul className="sidebar__list">
            {SIDEBAR_ENTRIES.map((entry) => {
              const label = t(entry.labelKey);
              const Icon = entry.icon;
              return (
                <li key={entry.id}>
                  <Link
                    to={targetOf(entry)}
                    className="sidebar__link"
                    data-tour-id={`tour-${entry.id}`}
                    aria-current={isEntryCurrent(entry, location.pathname) ? 'page' : undefined}
                    aria-label={collapsed ? label : undefined}
                    title={collapsed ? label : undefined}
                    onClick={() => {
                      selectMenu('main', entry.id);
                      onCloseMobile();
                    }}
                  >
                    <Icon aria-hidden="true" />
                    {!collapsed ? <span>{label}</span> : null}
                  </Link>
                </li>
              );
            })}
          </ul>
        </nav>
        <div className="sidebar__foot">
          <UserMenu
            collapsed={collapsed}
            identity={identity}
            onOpenSettings={onOpenSettings}
            onChangePassword={onChangePassword}
            onRelaunchOnboarding={onRelaunchOnboarding}
            onOpenAbout={onOpenAbout}
            onLock={onLock}
          />
          {!collapsed ? (
            <div className="sidebar__version">
              <span>v{version}</span>
              {/* A release's build is named by its version tag: said once. */}
              {BUILD_ID !== `v${version}` ? <span>{BUILD_ID}</span> : null}
            </div>
          ) : null}
        </div>
      </aside>
    </>
  );
}
