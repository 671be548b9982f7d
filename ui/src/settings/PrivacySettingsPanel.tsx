import { Card, SegmentedControl } from '@/components/ui';
import { useT } from '@/i18n/react';
import { startProductAnalytics, stopProductAnalytics, telemetryConsentStore, type ConsentChoice } from '@/telemetry';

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
    <Card as="section" id="settings-panel-privacy" role="tabpanel" aria-labelledby="settings-tab-privacy" className="stack-24">
      <div className="stack-8">
        <h2 className="h3">{t('settings.privacy.title')}</h2>
        <p className="muted">{t('settings.privacy.subtitle')}</p>
      </div>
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
    </Card>
  );
}
