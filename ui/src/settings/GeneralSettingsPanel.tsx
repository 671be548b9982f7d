import { useState } from 'react';
import { Card, SegmentedControl, toast } from '@/components/ui';
import { readStoredLanguage, t as translateNow, type Language } from '@/i18n/i18n';
import { switchLanguage, useT } from '@/i18n/react';
import { CalendarExportSection } from './CalendarExportSection';
import { SettingsSection } from './SettingsSection';

// The general tab: the interface language and the export of the session
// slots to an external calendar; the display section joins with its screen.
export function GeneralSettingsPanel() {
  const t = useT();
  const [shown, setShown] = useState<Language>(() => readStoredLanguage() ?? 'fr');

  const choose = async (language: Language) => {
    setShown(language);
    await switchLanguage(language);
    // Said in the language just chosen.
    toast.success(translateNow('settings.general.saved'), { id: 'settings-general-saved' });
  };

  return (
    <Card as="section" id="settings-panel-general" role="tabpanel" aria-labelledby="settings-tab-general" className="stack-24">
      <div className="stack-8">
        <h2 className="h3">{t('settings.general.title')}</h2>
        <p className="muted">{t('settings.general.subtitle')}</p>
      </div>
      <div className="field settings__column">
        <span className="label" id="settings-language-label">
          {t('settings.general.language')}
        </span>
        <div>
          <SegmentedControl<Language>
            label={t('settings.general.language')}
            value={shown}
            onChange={choose}
            options={[
              { value: 'fr', label: t('settings.general.locale.fr') },
              { value: 'en', label: t('settings.general.locale.en') },
            ]}
          />
        </div>
      </div>
      <SettingsSection title={t('settings.general.calendar_export.section_title')} description={t('settings.general.calendar_export.section_description')}>
        <CalendarExportSection />
      </SettingsSection>
    </Card>
  );
}
