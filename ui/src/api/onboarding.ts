import { invokeCommand } from './client';

export const onboardingApi = {
  getStatus: () => invokeCommand<boolean>('get_onboarding_status'),
  markComplete: () => invokeCommand<null>('mark_onboarding_complete'),
} as const;
