import { useState } from 'react';
import type { InvoiceSettings } from '@/api/contract.gen';
import { appApi } from '@/api/app';
import { errorText } from '@/api/errors';
import { settingsApi } from '@/api/settings';
import { Button, Field, FormError, Input, NumberField, PasswordInput, Select, toast } from '@/components/ui';
import { smtpFailureText } from '@/i18n/coreTexts';
import { t as translate } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { presetOf, smtpProviderPresets } from './billing/smtpPresets';
import { SMTP_FIELDS } from './billing/billingForm';
import { UnsavedSettingsDialog, useInvoiceSettingsForm } from './billing/useInvoiceSettingsForm';
import { SettingsTabPanel } from './SettingsSection';

// The connection test of the core with its toasts.
export function useSmtpTest() {
  const [isTesting, setTesting] = useState(false);
  const testConnection = async () => {
    setTesting(true);
    try {
      const answer = await settingsApi.testSmtpConnection();
      toast.success(translate('settings.smtp.test.success'));
      return answer;
    } catch (error) {
      const text = errorText(error);
      toast.error(`${translate('settings.smtp.test.error')} (${smtpFailureText(text) ?? translate(text)})`);
      return null;
    } finally {
      setTesting(false);
    }
  };
  return { testConnection, isTesting };
}

// The practitioner's mail server: provider presets, the server's address,
// port, security and credentials, and a connection test that saves first so
// it tests what is on screen.
export function SmtpSettingsPanel() {
  const t = useT();
  const { isLoading, isUpdating, form, change, save: saveForm, guard, fieldError, formError } = useInvoiceSettingsForm(SMTP_FIELDS);
  const { testConnection, isTesting } = useSmtpTest();
  const preset = form ? presetOf(form.smtp_provider) : null;

  const chooseProvider = (key: string) => {
    const chosen = presetOf(key);
    if (!chosen) {
      change({ smtp_provider: 'custom' });
      return;
    }
    change({ smtp_provider: chosen.key, smtp_host: chosen.host, smtp_port: chosen.port, smtp_security: chosen.security });
  };
  const save = () => saveForm(t('settings.smtp.save_success'));
  const saveAndTest = async () => {
    await save();
    await testConnection();
  };
  const openHelp = async () => {
    if (!preset) {
      toast.error(t('settings.smtp.app_password.open_missing_url'));
      return;
    }
    try {
      await appApi.openUrl(preset.helpUrl);
      toast.success(t('settings.smtp.app_password.open_success'));
    } catch (error) {
      toast.error(`${t('settings.smtp.app_password.open_error')} (${errorText(error)})`);
    }
  };

  return (
    <SettingsTabPanel tab="smtp" className="stack-16" title={t('settings.smtp.title')} subtitle={t('settings.smtp.subtitle')}>
      {isLoading || !form ? (
        <p className="muted" aria-busy="true">
          {t('settings.smtp.loading')}
        </p>
      ) : (
        <form
          className="stack-16"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <Field id="smtp-provider" label={t('settings.smtp.provider')}>
            <Select value={form.smtp_provider} onChange={(e) => chooseProvider(e.target.value)}>
              {smtpProviderPresets.map((p) => (
                <option key={p.key} value={p.key}>
                  {p.label}
                </option>
              ))}
              <option value="custom">{t('settings.smtp.provider.custom')}</option>
            </Select>
          </Field>
          {preset && (
            <div className="settings-notice settings-notice--muted stack-8" data-testid="smtp-app-password">
              <div className="stack-8">
                <strong>{t('settings.smtp.app_password.title')}</strong>
                <p>
                  {t(
                    preset.appPasswordRequired
                      ? 'settings.smtp.app_password.required_hint'
                      : 'settings.smtp.app_password.optional_hint',
                  )}
                </p>
                <ol>
                  <li>{t('settings.smtp.app_password.step_open')}</li>
                  <li>{t('settings.smtp.app_password.step_generate')}</li>
                  <li>{t('settings.smtp.app_password.step_paste')}</li>
                </ol>
                <div>
                  <Button type="button" size="sm" variant="outline" onClick={() => void openHelp()}>
                    {t('settings.smtp.app_password.open_page')}
                  </Button>
                </div>
                <p className="field-hint">{t('settings.smtp.app_password.auto_retrieve_unavailable')}</p>
              </div>
            </div>
          )}
          <div>
            <Button
              type="button"
              size="sm"
              variant="outline"
              onClick={() => {
                if (preset) change({ smtp_host: preset.host, smtp_port: preset.port, smtp_security: preset.security });
              }}
            >
              {t('settings.smtp.recommended')}
            </Button>
          </div>
          <SmtpServerFields form={form} change={change} errorOf={fieldError} />
          <FormError>{formError}</FormError>
          <div className="settings-actions">
            <Button
              type="button"
              variant="outline"
              disabled={isTesting || isUpdating}
              onClick={() => void saveAndTest()}
            >
              {t(isTesting ? 'settings.smtp.test.loading' : 'settings.smtp.test.button')}
            </Button>
            <Button type="submit" disabled={isUpdating}>
              {t('common.save')}
            </Button>
          </div>
        </form>
      )}
      <UnsavedSettingsDialog guard={guard} />
    </SettingsTabPanel>
  );
}

type SmtpServerMembers = Pick<
  InvoiceSettings,
  'smtp_host' | 'smtp_port' | 'smtp_security' | 'smtp_from_email' | 'smtp_username' | 'smtp_password'
>;

// The mail server's address, port, security, sender and credentials. The
// screen that shows them keeps and saves the values, and gives the core's
// refusal of one of them (`errorOf`).
export function SmtpServerFields({
  form,
  change,
  errorOf,
}: {
  form: SmtpServerMembers;
  change: (patch: Partial<SmtpServerMembers>) => void;
  errorOf: (field: keyof SmtpServerMembers) => string | null;
}) {
  const t = useT();
  return (
    <div className="field-grid">
      <Field id="smtp-host" label={t('settings.smtp.host')} error={errorOf('smtp_host')}>
        <Input value={form.smtp_host} maxLength={255} onChange={(e) => change({ smtp_host: e.target.value })} />
      </Field>
      <Field id="smtp-port" label={t('settings.smtp.port')} error={errorOf('smtp_port')}>
        <NumberField min={1} max={65535} value={form.smtp_port} onValueChange={(value) => change({ smtp_port: value })} />
      </Field>
      <Field id="smtp-security" label={t('settings.smtp.security')}>
        <Select value={form.smtp_security} onChange={(e) => change({ smtp_security: e.target.value })}>
          <option value="starttls">STARTTLS</option>
          <option value="ssl_tls">SSL/TLS</option>
          <option value="none">{t('settings.smtp.security.none')}</option>
        </Select>
      </Field>
      <Field id="smtp-from-email" label={t('settings.smtp.from_email')} error={errorOf('smtp_from_email')}>
        <Input type="email" value={form.smtp_from_email} onChange={(e) => change({ smtp_from_email: e.target.value })} />
      </Field>
      <Field id="smtp-username" label={t('settings.smtp.username')}>
        <Input autoComplete="off" value={form.smtp_username} onChange={(e) => change({ smtp_username: e.target.value })} />
      </Field>
      <Field id="smtp-password" label={t('settings.smtp.password')}>
        <PasswordInput autoComplete="new-password" value={form.smtp_password} onChange={(e) => change({ smtp_password: e.target.value })} />
      </Field>
    </div>
  );
}
