// The wizard's steps, in order, and how "next" and "previous" pass over the
// steps that do not apply.
export type StepId = 'welcome' | 'recovery' | 'biometric' | 'billing_identity' | 'tariff' | 'done';

export interface StepDescriptor {
  id: StepId;
  title: string;
  subtitle?: string;
  skippable?: boolean;
  // The step checks what is typed into it before "next" may go on.
  checksFields?: boolean;
}

export const onboardingSteps: readonly StepDescriptor[] = [
  { id: 'welcome', title: 'onboarding.welcome.title', subtitle: 'onboarding.welcome.subtitle' },
  {
    id: 'recovery',
    title: 'onboarding.recovery.title',
    subtitle: 'onboarding.recovery.subtitle',
    skippable: true,
    checksFields: true,
  },
  { id: 'biometric', title: 'onboarding.biometric.title', subtitle: 'onboarding.biometric.subtitle', skippable: true },
  { id: 'billing_identity', title: 'onboarding.identity.title', checksFields: true },
  { id: 'tariff', title: 'onboarding.tariff_intro.title', subtitle: 'onboarding.tariff_intro.description', checksFields: true },
  { id: 'done', title: 'onboarding.done.title', subtitle: 'onboarding.done.description' },
];

export interface SkipContext {
  recoveryDone: boolean;
}

// The biometric step is never shown on this platform; the recovery step is
// passed over once a code exists.
function passedOver(id: StepId, context: SkipContext): boolean {
  if (id === 'biometric') return true;
  return id === 'recovery' && context.recoveryDone;
}

export function nextWizardStep(index: number, direction: 1 | -1, context: SkipContext): number {
  const last = onboardingSteps.length - 1;
  let next = index + direction;
  while (next > 0 && next < last && passedOver(onboardingSteps[next]!.id, context)) next += direction;
  return Math.min(last, Math.max(0, next));
}

// Whether "next" may go on the moment a step is shown. A step that checks its
// fields holds it back until it has reported them valid: the report comes a
// render later, and in between a quick click would pass an empty step.
export function canProceedOnArrival(index: number): boolean {
  return onboardingSteps[index]?.checksFields !== true;
}
