import { describe, expect, it } from 'vitest';
import { canProceedOnArrival, nextWizardStep, onboardingSteps } from './wizardSteps';

const index = (id: string) => onboardingSteps.findIndex((s) => s.id === id);

describe('nextWizardStep', () => {
  it.each([
    ['welcome', 1, false, 'recovery'],
    ['welcome', 1, true, 'billing_identity'],
    ['recovery', 1, false, 'billing_identity'],
    ['billing_identity', -1, false, 'recovery'],
    ['billing_identity', -1, true, 'welcome'],
    ['welcome', -1, true, 'welcome'],
    ['done', 1, false, 'done'],
    ['tariff', 1, true, 'done'],
  ] as const)('from %s by %i (code exists: %s) lands on %s', (from, direction, recoveryDone, to) => {
    expect(onboardingSteps[nextWizardStep(index(from), direction, { recoveryDone })]!.id).toBe(to);
  });
});

describe('canProceedOnArrival', () => {
  // A step with fields to fill never offers "next" before it has checked them.
  it.each([
    ['welcome', true],
    ['recovery', false],
    ['billing_identity', false],
    ['tariff', false],
    ['done', true],
  ] as const)('on arrival at %s, next is offered: %s', (id, offered) => {
    expect(canProceedOnArrival(index(id))).toBe(offered);
  });
});
