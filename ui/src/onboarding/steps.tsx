import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { queryKeys } from '@/api/queryClient';
import { securityApi } from '@/api/security';
import { Button, Field, Input, PasswordInput, Select, toast } from '@/components/ui';
import { currentLanguage, readStoredLanguage, type Language } from '@/i18n/i18n';
import { switchLanguage, useT } from '@/i18n/react';
import { currencyDecimals, maxAmountByCurrency } from '@/money/money';
import { maxAmountMessage } from '@/tariffs/model';
import { TariffMoneyFields } from '@/tariffs/TariffMoneyFields';
import { InvoiceIdentityFields, type InvoiceIdentity } from '@/settings/billing/InvoiceIdentityFields';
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
const TARIFF_MONEY_IDS = { currency: 'wizard-tariff-currency', amount: 'wizard-tariff-amount' } as const;

export function LanguageStep(_: StepProps) {
  const t = useT();
  const [language, setLanguage] = useState<Language>(() => readStoredLanguage() ?? 'fr');
  return (
    <Field id="onboarding-language" label={t('settings.general.language')}>
      <Select
        value={language}
        onChange={(event) => {
          const chosen = event.target.value as Language;
          setLanguage(chosen);
          switchLanguage(chosen).catch((error: unknown) => {
            // The other language's file could not be read: the step stays
            // in the language shown before, and says so.
            console.error('Failed to load the dictionary', error);
            setLanguage(currentLanguage());
            toast.error(t('common.error'));
          });
        }}
      >
        <option value="fr">{t('settings.general.locale.fr')}</option>
        <option value="en">{t('settings.general.locale.en')}</option>
      </Select>
    </Field>
  );
}

export function RecoveryStep({ onValidityChange }: StepProps) {
  const t = useT();
  const queryClient = useQueryClient();
  const [password, setPassword] = useState('');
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
        <Field id="wizard-recovery-password" label={t('onboarding.recovery.password_label')} error={error ? t('onboarding.recovery.error') : null}>
          <PasswordInput
            value={password}
            autoComplete="current-password"
            onChange={(event) => setPassword(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') {
                event.preventDefault();
                void generate();
              }
            }}
          />
        </Field>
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

const IDENTITY_IDS = {
  civility: 'wizard-civility',
  display_name: 'wizard-display-name',
  professional_title: 'wizard-pro-title',
  structure_name: 'wizard-structure',
} as const;

export function BillingIdentityStep({ onValidityChange, registerNext }: StepProps) {
  const t = useT();
  const { invoiceSettings, updateInvoiceSettings } = useInvoiceSettings();
  const { profile } = usePractitionerProfile();
  const [identity, setIdentity] = useState<InvoiceIdentity>({ civility: 'none', display_name: '', professional_title: '', structure_name: '' });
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
      // A failed save shows its own toast and does not stop the wizard.
      await updateInvoiceSettings({
        civility: identity.civility,
        display_name: identity.display_name.trim(),
        professional_title: identity.professional_title.trim(),
        structure_name: identity.structure_name.trim(),
      });
    });
  }, [identity, invoiceSettings, registerNext, updateInvoiceSettings]);

  const change = (part: Partial<InvoiceIdentity>) => setIdentity((current) => ({ ...current, ...part }));
  return (
    <div className="stack-16">
      <InvoiceIdentityFields
        value={identity}
        onChange={change}
        ids={IDENTITY_IDS}
        hints={{ display_name: t('onboarding.identity.display_name_hint'), structure_name: t('onboarding.professional.structure_hint') }}
        className="field-grid wizard__grid"
        textsOnOwnRows
      />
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
      <Field id="wizard-tariff-label" label={t('onboarding.tariff_label.title')} hint={t('onboarding.tariff_label.hint')}>
        <Input
          value={tariffDraft.label}
          maxLength={TEXT_MAX}
          placeholder={t('onboarding.tariff_label.placeholder')}
          onChange={(e) => onDraftChange({ label: e.target.value })}
        />
      </Field>
      <TariffMoneyFields
        ids={TARIFF_MONEY_IDS}
        amountLabel={t('onboarding.tariff_amount.label')}
        currency={tariffDraft.currency}
        amountMinor={draftMinor(tariffDraft)}
        onCurrencyChange={(currency) => onDraftChange({ currency })}
        onAmountChange={(minor) => onDraftChange({ amount: String(minor / 10 ** currencyDecimals(tariffDraft.currency)) })}
        amountError={Number.isFinite(amount) && amount > max ? t(limit.key, limit.values) : null}
        className="field-grid wizard__grid"
      />
    </div>
  );
}
