import { SegmentedControl } from '@/components/ui';
import { useT } from '@/i18n/react';
import { startProductAnalytics, stopProductAnalytics, telemetryConsentStore, type ConsentChoice } from '@/telemetry';
import { SettingsTabPanel } from './SettingsSection';

// The privacy tab: the usage-statistics choice, changeable at any time. The
// root layout hands every change to the core.
export function PrivacySettingsPanel() {
  const t = useT();
  const consent = telemetryConsentStore((s) => s.consent);
  const setConsent = telemetryConsentStore((s) => s.setConsent);

  const choose = (choice: ConsentChoice) => {
    setConsent(choice);
    if (choice === 'granted') void startProductAnalytics(undefined, navigator.onLine);
    else stopProductAnalytics();
  };

  const status = consent === null ? t('settings.privacy.undefined') : t(`settings.privacy.status.${consent}`);
  return (
    <SettingsTabPanel tab="privacy" className="stack-24" title={t('settings.privacy.title')} subtitle={t('settings.privacy.subtitle')}>
      <div className="stack-8">
        <div>
          <SegmentedControl<ConsentChoice>
            label={t('settings.privacy.title')}
            value={consent === 'granted' ? 'granted' : 'denied'}
            onChange={choose}
            options={[
              { value: 'granted', label: t('settings.privacy.allow') },
              { value: 'denied', label: t('settings.privacy.deny') },
            ]}
          />
        </div>
        <p className="muted caption">{t('settings.privacy.current', { status })}</p>
      </div>
    </SettingsTabPanel>
  );
}
