import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import type { InvoiceSettings } from '@/api/contract.gen';
import { queryKeys } from '@/api/queryClient';
import { securityApi } from '@/api/security';
import { Button, Input, PasswordInput, Select } from '@/components/ui';
import { readStoredLanguage, type Language } from '@/i18n/i18n';
import { switchLanguage, useT } from '@/i18n/react';
import { currencyDecimals, maxAmountByCurrency, type CurrencyCode } from '@/money/money';
import { MoneyInput } from '@/money/MoneyInput';
import { maxAmountMessage } from '@/tariffs/model';
import { usePractitionerProfile } from '@/settings/billing/practitionerProfile';
import { useInvoiceSettings } from '@/settings/billing/useInvoiceSettings';
import { draftAmount, draftMinor, isDraftValid, saveWizardTariff, type TariffDraft } from './tariffDraft';

export interface StepProps {
  onValidityChange: (valid: boolean) => void;
  tariffDraft: TariffDraft;
  onDraftChange: (change: Partial<TariffDraft>) => void;
  registerNext: (action: (() => Promise<void>) | null) => void;
}

const TEXT_MAX = 100;
const CIVILITIES = ['none', 'mr', 'mme', 'dr'] as const;
const CURRENCIES: readonly CurrencyCode[] = ['EUR', 'CHF', 'MGA'];

export function LanguageStep(_: StepProps) {
  const t = useT();
  const [language, setLanguage] = useState<Language>(() => readStoredLanguage() ?? 'fr');
  return (
    <div className="field">
      <label className="label" htmlFor="onboarding-language">
        {t('settings.general.language')}
      </label>
      <Select
        id="onboarding-language"
        value={language}
        onChange={(event) => {
          const chosen = event.target.value as Language;
          setLanguage(chosen);
          void switchLanguage(chosen);
        }}
      >
        <option value="fr">{t('settings.general.locale.fr')}</option>
        <option value="en">{t('settings.general.locale.en')}</option>
      </Select>
    </div>
  );
}

export function RecoveryStep({ onValidityChange }: StepProps) {
  const t = useT();
  const queryClient = useQueryClient();
  const [password, setPassword] = useState('');
  const [visible, setVisible] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [error, setError] = useState(false);
  const [code, setCode] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [confirmed, setConfirmed] = useState(false);

  useEffect(() => onValidityChange(code !== null && confirmed), [code, confirmed, onValidityChange]);

  const generate = async () => {
    if (password.trim() === '' || generating) return;
    setGenerating(true);
    setError(false);
    try {
      setCode(await securityApi.generateRecoveryCode(password));
      setPassword('');
      void queryClient.invalidateQueries({ queryKey: queryKeys.security.recoveryStatus });
    } catch {
      setError(true);
    } finally {
      setGenerating(false);
    }
  };

  if (code === null) {
    return (
      <div className="stack-12">
        <div className="field">
          <label className="label" htmlFor="wizard-recovery-password">
            {t('onboarding.recovery.password_label')}
          </label>
          <PasswordInput
            id="wizard-recovery-password"
            value={password}
            visible={visible}
            onToggleVisible={() => setVisible((v) => !v)}
            autoComplete="current-password"
            onChange={(event) => setPassword(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') {
                event.preventDefault();
                void generate();
              }
            }}
          />
          {error ? (
            <p className="field-error" role="alert">
              {t('onboarding.recovery.error')}
            </p>
          ) : null}
        </div>
        <Button onClick={() => void generate()} disabled={password.trim() === '' || generating}>
          {generating ? t('onboarding.recovery.generating') : t('onboarding.recovery.generate_btn')}
        </Button>
      </div>
    );
  }
  return (
    <div className="stack-12">
      <div className="wizard__code">{code}</div>
      <Button
        variant="outline"
        size="sm"
        className="wizard__copy"
        onClick={() => {
          void navigator.clipboard?.writeText(code).catch(() => {});
          setCopied(true);
          window.setTimeout(() => setCopied(false), 2000);
        }}
      >
        {copied ? t('common.copied') : t('common.copy')}
      </Button>
      <label className="wizard__confirm">
        <input type="checkbox" checked={confirmed} onChange={(event) => setConfirmed(event.target.checked)} />
        {t('onboarding.recovery.confirm')}
      </label>
    </div>
  );
}

interface Identity {
  civility: string;
  display_name: string;
  professional_title: string;
  structure_name: string;
}

export function BillingIdentityStep({ onValidityChange, registerNext }: StepProps) {
  const t = useT();
  const { invoiceSettings, updateInvoiceSettings } = useInvoiceSettings();
  const { profile } = usePractitionerProfile();
  const [identity, setIdentity] = useState<Identity>({ civility: 'none', display_name: '', professional_title: '', structure_name: '' });
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    if (!invoiceSettings || loaded) return;
    setIdentity({
      civility: invoiceSettings.civility || 'none',
      display_name: invoiceSettings.display_name,
      professional_title: invoiceSettings.professional_title,
      structure_name: invoiceSettings.structure_name,
    });
    setLoaded(true);
  }, [invoiceSettings, loaded]);

  useEffect(() => onValidityChange(identity.display_name.trim() !== ''), [identity.display_name, onValidityChange]);

  useEffect(() => {
    registerNext(async () => {
      if (!invoiceSettings) return;
      const settings: InvoiceSettings = {
        ...invoiceSettings,
        civility: identity.civility,
        display_name: identity.display_name.trim(),
        professional_title: identity.professional_title.trim(),
        structure_name: identity.structure_name.trim(),
      };
      // A failed save shows its own toast and does not stop the wizard.
      await updateInvoiceSettings(settings);
    });
  }, [identity, invoiceSettings, registerNext, updateInvoiceSettings]);

  const change = (part: Partial<Identity>) => setIdentity((current) => ({ ...current, ...part }));
  return (
    <div className="stack-16">
      <div className="wizard__grid">
        <div className="field">
          <label className="label" htmlFor="wizard-civility">
            {t('settings.billing.civility')}
          </label>
          <Select id="wizard-civility" value={identity.civility} onChange={(e) => change({ civility: e.target.value })}>
            {CIVILITIES.map((civility) => (
              <option key={civility} value={civility}>
                {t(`settings.billing.civility.${civility}`)}
              </option>
            ))}
          </Select>
        </div>
        <div className="field">
          <label className="label" htmlFor="wizard-display-name">
            {t('settings.billing.display_name')}
          </label>
          <Input
            id="wizard-display-name"
            value={identity.display_name}
            maxLength={TEXT_MAX}
            aria-describedby="wizard-display-name-hint"
            onChange={(e) => change({ display_name: e.target.value })}
          />
          <p className="field-hint" id="wizard-display-name-hint">
            {t('onboarding.identity.display_name_hint')}
          </p>
        </div>
      </div>
      <div className="field">
        <label className="label" htmlFor="wizard-pro-title">
          {t('settings.billing.professional_title')}
        </label>
        <Input
          id="wizard-pro-title"
          value={identity.professional_title}
          maxLength={TEXT_MAX}
          placeholder={t('settings.billing.professional_title_placeholder')}
          onChange={(e) => change({ professional_title: e.target.value })}
        />
      </div>
      <div className="field">
        <label className="label" htmlFor="wizard-structure">
          {t('settings.billing.structure_name')}
        </label>
        <Input
          id="wizard-structure"
          value={identity.structure_name}
          maxLength={TEXT_MAX}
          aria-describedby="wizard-structure-hint"
          onChange={(e) => change({ structure_name: e.target.value })}
        />
        <p className="field-hint" id="wizard-structure-hint">
          {t('onboarding.professional.structure_hint')}
        </p>
      </div>
      {profile?.siren || profile?.rpps ? (
        <div className="wizard__facts">
          {profile.siren ? <p>{`${t('common.label_colon', { label: t('settings.billing.siren') })} ${profile.siren}`}</p> : null}
          {profile.rpps ? <p>{`${t('common.label_colon', { label: t('settings.billing.rpps') })} ${profile.rpps}`}</p> : null}
        </div>
      ) : null}
    </div>
  );
}

export function TariffStep({ onValidityChange, tariffDraft, onDraftChange, registerNext }: StepProps) {
  const t = useT();
  const max = maxAmountByCurrency[tariffDraft.currency];
  // "{max} {currency}": the bound as a plain number beside the code.
  const limit = maxAmountMessage(tariffDraft.currency);
  const amount = draftAmount(tariffDraft);

  useEffect(() => onValidityChange(isDraftValid(tariffDraft)), [tariffDraft, onValidityChange]);
  // Done twice in one run (back and forth), the step changes the tariff it
  // made rather than making another.
  useEffect(
    () =>
      registerNext(async () => {
        const createdId = await saveWizardTariff(tariffDraft);
        onDraftChange({ createdId });
      }),
    [tariffDraft, registerNext, onDraftChange],
  );

  return (
    <div className="stack-16">
      <div className="field">
        <label className="label" htmlFor="wizard-tariff-label">
          {t('onboarding.tariff_label.title')}
        </label>
        <Input
          id="wizard-tariff-label"
          value={tariffDraft.label}
          maxLength={TEXT_MAX}
          placeholder={t('onboarding.tariff_label.placeholder')}
          aria-describedby="wizard-tariff-label-hint"
          onChange={(e) => onDraftChange({ label: e.target.value })}
        />
        <p className="field-hint" id="wizard-tariff-label-hint">
          {t('onboarding.tariff_label.hint')}
        </p>
      </div>
      <div className="wizard__grid">
        <div className="field">
          <label className="label" htmlFor="wizard-tariff-currency">
            {t('tariffs.form.currency')}
          </label>
          <Select
            id="wizard-tariff-currency"
            value={tariffDraft.currency}
            onChange={(e) => onDraftChange({ currency: e.target.value as CurrencyCode })}
          >
            {CURRENCIES.map((code) => (
              <option key={code} value={code}>
                {code}
              </option>
            ))}
          </Select>
        </div>
        <div className="field">
          <label className="label" htmlFor="wizard-tariff-amount">
            {t('onboarding.tariff_amount.label')}
          </label>
          <MoneyInput
            id="wizard-tariff-amount"
            currency={tariffDraft.currency}
            valueMinor={draftMinor(tariffDraft)}
            onValueMinorChange={(minor) => onDraftChange({ amount: String(minor / 10 ** currencyDecimals(tariffDraft.currency)) })}
          />
        </div>
      </div>
      {Number.isFinite(amount) && amount > max ? (
        <p className="field-error" role="alert">
          {t(limit.key, limit.values)}
        </p>
      ) : null}
    </div>
  );
}
