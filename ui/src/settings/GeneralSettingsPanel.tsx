import { useState } from 'react';
import type { AgendaDisplayPrefs } from '@/agenda/agenda';
import { useAgendaDisplayPrefs } from '@/agenda/queries';
import { Eyebrow, Field, NumberField, SegmentedControl, toast } from '@/components/ui';
import { currentLanguage, readStoredLanguage, t as translateNow, type Language } from '@/i18n/i18n';
import { usePatientNameOrder, type PatientNameOrder } from '@/i18n/names';
import { switchLanguage, useT } from '@/i18n/react';
import { CalendarExportSection } from './CalendarExportSection';
import { ColorChoice } from './ColorChoice';
import { SettingsSection, SettingsTabPanel } from './SettingsSection';

function saved() {
  toast.success(translateNow('settings.general.saved'), { id: 'settings-general-saved' });
}

const COLORS = [
  ['followUpColor', 'follow-up-color', 'follow_up_color'],
  ['newPatientColor', 'new-patient-color', 'new_patient_color'],
  ['cancelledColor', 'cancelled-color', 'cancelled_color'],
  ['externalEventColor', 'external-event-color', 'external_event_color'],
] as const;

// Hours kept in order: a start at or after the end pushes the end one hour
// later, an end at or before the start pulls the start one hour earlier.
export function orderedHours(prefs: Pick<AgendaDisplayPrefs, 'startHour' | 'endHour'>, change: 'start' | 'end', hour: number) {
  if (change === 'start') return { startHour: hour, endHour: hour >= prefs.endHour ? Math.min(24, hour + 1) : prefs.endHour };
  return { endHour: hour, startHour: hour <= prefs.startHour ? Math.max(0, hour - 1) : prefs.startHour };
}

function DisplaySection() {
  const t = useT();
  const [order, setOrder] = usePatientNameOrder();
  const { prefs, save } = useAgendaDisplayPrefs();
  const change = (partial: Partial<AgendaDisplayPrefs>) => {
    saved();
    void save(partial);
  };
  // Both hours go in one save: two saves racing in the core could store the
  // first after the second and leave the hours out of order.
  const setHour = (which: 'start' | 'end', hour: number) => change(orderedHours(prefs, which, hour));
  return (
    <SettingsSection title={t('settings.general.display.title')} description={t('settings.general.display.subtitle')}>
      <Field label={t('settings.general.display.patient_name_order')} className="settings__column">
        <div>
          <SegmentedControl<PatientNameOrder>
            label={t('settings.general.display.patient_name_order')}
            value={order}
            onChange={(next) => {
              setOrder(next);
              saved();
            }}
            options={[
              { value: 'first_last', label: t('settings.general.display.patient_name_order.first_last') },
              { value: 'last_first', label: t('settings.general.display.patient_name_order.last_first') },
            ]}
          />
        </div>
      </Field>
      <hr className="settings__rule" />
      <Eyebrow>{t('settings.general.display.agenda.title')}</Eyebrow>
      <div className="field-grid">
        {COLORS.map(([member, id, key]) => (
          <Field id={id} key={id} label={t(`settings.general.display.agenda.${key}`)}>
            <ColorChoice id={id} label={t(`settings.general.display.agenda.${key}`)} value={prefs[member]} onChange={(color) => change({ [member]: color })} />
          </Field>
        ))}
      </div>
      <Field label={t('settings.general.display.agenda.show_weekends')} className="settings__column">
        <div>
          <SegmentedControl<'show' | 'hide'>
            label={t('settings.general.display.agenda.show_weekends')}
            value={prefs.showWeekends ? 'show' : 'hide'}
            onChange={(next) => change({ showWeekends: next === 'show' })}
            options={[
              { value: 'show', label: t('settings.general.display.agenda.show_weekends.show') },
              { value: 'hide', label: t('settings.general.display.agenda.show_weekends.hide') },
            ]}
          />
        </div>
      </Field>
      <Field label={t('settings.general.display.agenda.hours_range')}>
        <div className="settings__hours">
          <Field id="settings-agenda-start-hour" label={t('settings.general.display.agenda.hours_start')}>
            <NumberField min={0} max={23} value={prefs.startHour} onValueChange={(h) => setHour('start', h)} />
          </Field>
          <span aria-hidden="true">→</span>
          <Field id="settings-agenda-end-hour" label={t('settings.general.display.agenda.hours_end')}>
            <NumberField min={1} max={24} value={prefs.endHour} onValueChange={(h) => setHour('end', h)} />
          </Field>
        </div>
      </Field>
    </SettingsSection>
  );
}

// The general tab: the interface language, the display preferences and the
// export of the session slots to an external calendar.
export function GeneralSettingsPanel() {
  const t = useT();
  const [shown, setShown] = useState<Language>(() => readStoredLanguage() ?? 'fr');

  const choose = async (language: Language) => {
    setShown(language);
    try {
      await switchLanguage(language);
    } catch (error) {
      // The other language's file could not be read: the interface stays
      // as it was, and says so.
      console.error('Failed to load the dictionary', error);
      setShown(currentLanguage());
      toast.error(translateNow('common.error'));
      return;
    }
    // Said in the language just chosen.
    toast.success(translateNow('settings.general.saved'), { id: 'settings-general-saved' });
  };

  return (
    <SettingsTabPanel tab="general" className="stack-24" title={t('settings.general.title')} subtitle={t('settings.general.subtitle')}>
      <Field label={t('settings.general.language')} labelId="settings-language-label" className="settings__column">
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
      </Field>
      <DisplaySection />
      <SettingsSection title={t('settings.general.calendar_export.section_title')} description={t('settings.general.calendar_export.section_description')}>
        <CalendarExportSection />
      </SettingsSection>
    </SettingsTabPanel>
  );
}
