import type { CommandResult } from './client';
import { invokeRaw } from './client';

export type PractitionerProfile = NonNullable<CommandResult<'get_practitioner_profile'>>;

// The account commands answer their failures as plain texts (the account
// error's text, such as "unauthorized" or "expired auth flow"): the callers
// read them raw.
export const accountApi = {
  // Whether an account is signed in on this computer.
  getStatus: () => invokeRaw<CommandResult<'get_account_status'>>('get_account_status'),
  loginWithPassword: (email: string, password: string) => invokeRaw<null>('login_with_password', { email, password }),
  // The address of the browser sign-in page.
  triggerAuthFlow: () => invokeRaw<string>('trigger_auth_flow'),
  completeAuthWithCallbackUrl: (url: string) => invokeRaw<null>('complete_auth_with_callback_url', { url }),
  completeAuthWithCode: (code: string, incomingState: string | null) =>
    invokeRaw<null>('complete_auth_with_code', { code, incomingState }),
  getPractitionerProfile: () => invokeRaw<PractitionerProfile | null>('get_practitioner_profile'),
  openRegistrationWindow: () => invokeRaw<null>('open_registration_window'),
  openForgotPasswordWindow: () => invokeRaw<null>('open_forgot_password_window'),
  resetDeviceIdentity: () => invokeRaw<null>('reset_device_identity'),
  // Opens an address in the system's browser.
  openInBrowser: (url: string) => invokeRaw<null>('plugin:opener|open_url', { url }),
} as const;
