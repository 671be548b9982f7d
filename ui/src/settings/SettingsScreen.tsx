import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import { GO_TO_SECURITY_EVENT } from '@/app/events';
import { cleanSettingsSearch, type SettingsTab } from '@/app/routeSearch';
import { BackupSettingsPanel } from '@/backup/BackupSettingsPanel';
import { PageHeader } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { whenNoUnsavedWork } from '@/lib/useUnsavedChangesGuard';
import { TariffsSettingsPanel } from '@/tariffs/TariffsSettingsPanel';
import { BillingSettingsPanel } from './BillingSettingsPanel';
import { EmailTemplatesPanel } from './EmailTemplatesPanel';
import { GeneralSettingsPanel } from './GeneralSettingsPanel';
import { PrivacySettingsPanel } from './PrivacySettingsPanel';
import { SecuritySettingsPanel } from './SecuritySettingsPanel';
import { SmtpSettingsPanel } from './SmtpSettingsPanel';
import './settings.css';

// The settings tabs, in their order. Each panel sets its own tabpanel
// attributes (the tariffs one is wrapped here).
export const BUILT_TABS: readonly { id: SettingsTab; panel: () => ReactNode }[] = [
  { id: 'general', panel: () => <GeneralSettingsPanel /> },
  { id: 'security', panel: () => <SecuritySettingsPanel /> },
  { id: 'privacy', panel: () => <PrivacySettingsPanel /> },
  { id: 'billing', panel: () => <BillingSettingsPanel /> },
  { id: 'smtp', panel: () => <SmtpSettingsPanel /> },
  { id: 'email_templates', panel: () => <EmailTemplatesPanel /> },
  {
    id: 'tariffs',
    panel: () => (
      <section id="settings-panel-tariffs" role="tabpanel" aria-labelledby="settings-tab-tariffs">
        <TariffsSettingsPanel />
      </section>
    ),
  },
  { id: 'backup', panel: () => <BackupSettingsPanel /> },
];

export function SettingsTabs({ activeTab, onTabChange }: { activeTab: SettingsTab; onTabChange: (tab: SettingsTab) => void }) {
  const t = useT();
  const refs = useRef(new Map<SettingsTab, HTMLButtonElement>());
  const ids = BUILT_TABS.map((tab) => tab.id);
  const select = (tab: SettingsTab) => {
    onTabChange(tab);
    refs.current.get(tab)?.focus();
  };
  const onKeyDown = (event: KeyboardEvent, index: number) => {
    let next: number | null = null;
    if (event.key === 'ArrowRight') next = (index + 1) % ids.length;
    else if (event.key === 'ArrowLeft') next = (index - 1 + ids.length) % ids.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = ids.length - 1;
    if (next === null) return;
    event.preventDefault();
    select(ids[next]!);
  };
  return (
    <div className="settings-tabs" role="tablist" aria-label={t('settings.tabs.label')}>
      {ids.map((id, index) => (
        <button
          key={id}
          ref={(el) => {
            if (el) refs.current.set(id, el);
            else refs.current.delete(id);
          }}
          id={`settings-tab-${id}`}
          type="button"
          role="tab"
          aria-selected={id === activeTab}
          aria-controls={`settings-panel-${id}`}
          tabIndex={id === activeTab ? 0 : -1}
          className={cn('settings-tabs__tab', id === activeTab && 'settings-tabs__tab--active')}
          onClick={() => onTabChange(id)}
          onKeyDown={(event) => onKeyDown(event, index)}
        >
          {t(`settings.tabs.${id}`)}
        </button>
      ))}
    </div>
  );
}

export function SettingsScreen() {
  const t = useT();
  const [searchParams] = useSearchParams();
  const requested = cleanSettingsSearch(searchParams).tab;
  const isBuilt = (tab: SettingsTab | undefined): tab is SettingsTab => BUILT_TABS.some((b) => b.id === tab);
  const [activeTab, setShownTab] = useState<SettingsTab>(isBuilt(requested) ? requested : 'general');
  // A tab with changes not saved asks before it is left.
  const setActiveTab = useCallback((tab: SettingsTab) => whenNoUnsavedWork(() => setShownTab(tab)), []);

  useEffect(() => {
    if (isBuilt(requested)) setActiveTab(requested);
  }, [requested, setActiveTab]);

  useEffect(() => {
    const goToSecurity = () => setActiveTab('security');
    window.addEventListener(GO_TO_SECURITY_EVENT, goToSecurity);
    return () => window.removeEventListener(GO_TO_SECURITY_EVENT, goToSecurity);
  }, [setActiveTab]);

  const active = BUILT_TABS.find((tab) => tab.id === activeTab) ?? BUILT_TABS[0]!;
  return (
    <div className="screen screen--narrow settings">
      <PageHeader title={t('settings.title')} description={t('settings.subtitle')} />
      <SettingsTabs activeTab={active.id} onTabChange={setActiveTab} />
      <div className="settings__panel">{active.panel()}</div>
    </div>
  );
}
