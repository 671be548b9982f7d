import { invoke } from './client';

export const onboardingApi = {
  getStatus: () => invoke('get_onboarding_status'),
  markComplete: () => invoke('mark_onboarding_complete'),
} as const;
