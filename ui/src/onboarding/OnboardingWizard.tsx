import { useQuery, useQueryClient } from '@tanstack/react-query';
import { CircleCheck, Fingerprint, ShieldCheck, Sparkles, Tag, User, type LucideIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { onboardingApi } from '@/api/onboarding';
import { queryKeys } from '@/api/queryClient';
import { securityApi } from '@/api/security';
import { Button, GateDialog, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { BillingIdentityStep, LanguageStep, RecoveryStep, TariffStep, type StepProps } from './steps';
import { StepRefusal, type TariffDraft } from './tariffDraft';
import { canProceedOnArrival, nextWizardStep, onboardingSteps, type StepId } from './wizardSteps';
import './onboarding.css';

const ICONS: Record<StepId, LucideIcon> = {
  welcome: Sparkles,
  recovery: ShieldCheck,
  biometric: Fingerprint,
  billing_identity: User,
  tariff: Tag,
  done: CircleCheck,
};

const BODIES: Partial<Record<StepId, (props: StepProps) => ReactNode>> = {
  welcome: (props) => <LanguageStep {...props} />,
  recovery: (props) => <RecoveryStep {...props} />,
  billing_identity: (props) => <BillingIdentityStep {...props} />,
  tariff: (props) => <TariffStep {...props} />,
};

export interface OnboardingWizardProps {
  onComplete: () => void;
}

// The guided set-up after the first unlock (and whenever the user menu asks
// for it again): language, recovery code, invoice identity, first tariff.
export function OnboardingWizard({ onComplete }: OnboardingWizardProps) {
  const t = useT();
  const queryClient = useQueryClient();
  const [stepIndex, setStepIndex] = useState(0);
  const [canProceed, setCanProceed] = useState(true);
  const [busy, setBusy] = useState(false);
  const [tariffDraft, setTariffDraft] = useState<TariffDraft>(() => ({
    label: t('onboarding.tariff_label.default'),
    amount: '60',
    currency: 'EUR',
  }));
  const pendingNext = useRef<(() => Promise<void>) | null>(null);
  const recovery = useQuery({
    queryKey: queryKeys.security.recoveryStatus,
    queryFn: () => securityApi.getRecoveryStatus(),
    staleTime: 300_000,
  });
  const recoveryDone = recovery.data?.has_recovery_code === true;

  const step = onboardingSteps[stepIndex]!;
  const last = stepIndex === onboardingSteps.length - 1;

  // Each step after the first takes the focus on its first field, else on
  // its heading: the button that moved on was disabled while it worked, and
  // the focus would otherwise fall out of the dialog.
  const body = useRef<HTMLDivElement>(null);
  const shownStep = useRef(stepIndex);
  useEffect(() => {
    if (shownStep.current === stepIndex) return;
    shownStep.current = stepIndex;
    const frame = body.current;
    const field = frame?.querySelector<HTMLElement>('.wizard__content :is(input, select, textarea):not(:disabled)');
    (field ?? frame?.querySelector<HTMLElement>('h2'))?.focus();
  }, [stepIndex]);

  const goTo = (index: number) => {
    pendingNext.current = null;
    setCanProceed(canProceedOnArrival(index));
    setStepIndex(index);
  };

  const registerNext = useCallback((action: (() => Promise<void>) | null) => {
    pendingNext.current = action;
  }, []);
  const changeDraft = useCallback((change: Partial<TariffDraft>) => setTariffDraft((d) => ({ ...d, ...change })), []);

  const next = async () => {
    if (busy || !canProceed) return;
    setBusy(true);
    try {
      const action = pendingNext.current;
      pendingNext.current = null;
      if (action) await action();
      if (last) {
        await onboardingApi.markComplete();
        await queryClient.invalidateQueries({ queryKey: queryKeys.onboarding.status });
        onComplete();
      } else {
        goTo(nextWizardStep(stepIndex, 1, { recoveryDone }));
      }
    } catch (error) {
      // A step's refusal says why (the tariff step's); anything else is the
      // general error.
      toast.error(error instanceof StepRefusal ? error.message : t('common.error'));
    } finally {
      setBusy(false);
    }
  };

  const Icon = ICONS[step.id];
  const content = BODIES[step.id];
  return (
    <GateDialog
      size="lg"
      title={<span className="sr-only">{t(step.title)}</span>}
      className="wizard"
      footer={
        <div className="wizard__footer">
          <div>
            {stepIndex > 0 ? (
              <Button variant="ghost" disabled={busy} onClick={() => goTo(nextWizardStep(stepIndex, -1, { recoveryDone }))}>
                {t('onboarding.prev')}
              </Button>
            ) : null}
          </div>
          <div className="wizard__footer-end">
            {step.skippable ? (
              <button type="button" className="wizard__skip" onClick={() => goTo(nextWizardStep(stepIndex, 1, { recoveryDone }))}>
                {t('onboarding.skip')}
              </button>
            ) : null}
            <Button onClick={() => void next()} disabled={busy || !canProceed}>
              {last ? t('onboarding.start') : t('onboarding.next')}
            </Button>
          </div>
        </div>
      }
    >
      <div className="wizard__progress" aria-hidden="true">
        {onboardingSteps.map((s, i) => (
          <span key={s.id} data-testid="wizard-progress-segment" className={cn('wizard__segment', i <= stepIndex && 'wizard__segment--done')} />
        ))}
      </div>
      <div className={cn('wizard__body', last && 'wizard__body--centred')} ref={body}>
        <div className="wizard__icon">
          <Icon aria-hidden="true" />
        </div>
        <h2 className="h3" tabIndex={-1}>
          {t(step.title)}
        </h2>
        {step.subtitle ? <p className="muted">{t(step.subtitle)}</p> : null}
        {content ? (
          <div className="wizard__content" key={step.id}>
            {content({ onValidityChange: setCanProceed, tariffDraft, onDraftChange: changeDraft, registerNext })}
          </div>
        ) : null}
      </div>
    </GateDialog>
  );
}
