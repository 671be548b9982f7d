import { create } from 'zustand';
import { accountApi } from '@/api/account';
import { errorText } from '@/api/errors';

export type AccountState = 'init' | 'ok';

// Waits between the attempts of the start-up read (four attempts in all).
export const INIT_RETRY_DELAYS_MS = [1000, 2000, 4000];

export const DEFAULT_REAUTH_MESSAGE = 'Session expired. Please authenticate again.';

// The error of an address that no browser could open; `unopenedUrl` holds it.
export const BROWSER_UNAVAILABLE = 'browser_unavailable';
// How the core answers a portal page that no browser took.
const BROWSER_UNAVAILABLE_PREFIX = 'browser unavailable: ';

interface AccountStore {
  state: AccountState;
  loading: boolean;
  // The start-up read has ended (with an answer or, after its retries, a
  // failure).
  checked: boolean;
  error: string | null;
  // The address to open by hand when no browser could be opened.
  unopenedUrl: string | null;
  authUrl: string | null;
  practitionerFirstName: string | null;
  practitionerLastName: string | null;
  practitionerEmail: string | null;
  init: () => Promise<void>;
  startAuthFlow: () => Promise<void>;
  loginWithPassword: (email: string, password: string) => Promise<void>;
  openRegistration: () => Promise<void>;
  openForgotPassword: () => Promise<void>;
  forceReauth: (message?: string) => void;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

let reading: Promise<void> | null = null;

// The start-up read of the account, retried a few times before it fails.
async function readAccount(set: (partial: Partial<AccountStore>) => void): Promise<void> {
  set({ loading: true, error: null, unopenedUrl: null });
  for (let attempt = 0; ; attempt += 1) {
    try {
      // Both asked at once: the start gate waits for them.
      const [status, profile] = await Promise.all([accountApi.getStatus(), accountApi.getPractitionerProfile()]);
      set({
        state: status.signed_in ? 'ok' : 'init',
        practitionerFirstName: profile?.first_name ?? null,
        practitionerLastName: profile?.last_name ?? null,
        practitionerEmail: profile?.email ?? null,
        error: null,
      });
      break;
    } catch (failure) {
      console.warn('[account] reading the account failed', errorText(failure));
      if (attempt >= INIT_RETRY_DELAYS_MS.length) {
        set({ error: errorText(failure) });
        break;
      }
      await sleep(INIT_RETRY_DELAYS_MS[attempt]!);
    }
  }
  set({ loading: false, checked: true });
}

// The state of a failed attempt to open a page of the account.
function openingFailed(failure: unknown): Pick<AccountStore, 'error' | 'unopenedUrl'> {
  const text = errorText(failure);
  if (text.startsWith(BROWSER_UNAVAILABLE_PREFIX)) {
    return { error: BROWSER_UNAVAILABLE, unopenedUrl: text.slice(BROWSER_UNAVAILABLE_PREFIX.length) };
  }
  return { error: text, unopenedUrl: null };
}

// The practitioner's account as the interface knows it: whether someone is
// signed in ("ok") or not ("init"), the last failure's text, and the names of
// the profile that the user menu and the dashboard show.
export const useAccountStore = create<AccountStore>((set, get) => ({
  state: 'init',
  loading: false,
  checked: false,
  error: null,
  unopenedUrl: null,
  authUrl: null,
  practitionerFirstName: null,
  practitionerLastName: null,
  practitionerEmail: null,

  init() {
    // A read already under way is the one every caller waits for (the page
    // starts it before its first render; the gate asks again once shown).
    reading ??= readAccount(set).finally(() => {
      reading = null;
    });
    return reading;
  },

  async loginWithPassword(email, password) {
    set({ loading: true, error: null, unopenedUrl: null });
    try {
      await accountApi.loginWithPassword(email, password);
      await get().init();
    } catch (failure) {
      const text = errorText(failure);
      set({ error: text.trim().toLowerCase() === 'unauthorized' ? 'invalid_credentials' : text });
    }
    set({ loading: false });
  },

  async startAuthFlow() {
    set({ loading: true, error: null, unopenedUrl: null });
    try {
      const url = await accountApi.triggerAuthFlow();
      set({ authUrl: url });
      // Whatever the system's reason, the sign-in page can still be opened by hand.
      await accountApi.openInBrowser(url).catch(() => set({ error: BROWSER_UNAVAILABLE, unopenedUrl: url }));
    } catch (failure) {
      set({ error: errorText(failure) });
    }
    set({ loading: false });
  },

  async openRegistration() {
    set({ error: null, unopenedUrl: null });
    await accountApi.openRegistrationWindow().catch((failure) => set(openingFailed(failure)));
  },

  async openForgotPassword() {
    set({ error: null, unopenedUrl: null });
    await accountApi.openForgotPasswordWindow().catch((failure) => set(openingFailed(failure)));
  },

  forceReauth(message) {
    set({ state: 'init', loading: false, authUrl: null, unopenedUrl: null, error: message ?? DEFAULT_REAUTH_MESSAGE });
  },
}));

// The dictionary key (or, for texts it does not know, the text itself) of an
// account failure, read on its trimmed lower-case form.
export function mapAccountError(error: string | null | undefined): string {
  const text = (error ?? '').trim().toLowerCase();
  if (text === '') return 'account.error.generic';
  if (text.includes('server_unavailable')) return 'account.server_unavailable_error';
  const exact: Record<string, string> = {
    'expired auth flow': 'account.error.expired_flow',
    'invalid auth state': 'account.error.invalid_state',
    'missing auth code': 'account.error.missing_code',
    invalid_credentials: 'account.error.invalid_credentials',
    unauthorized: 'account.error.unauthorized',
    'rate limited': 'account.error.rate_limited',
    'configuration unavailable': 'account.error.config_unavailable',
    [BROWSER_UNAVAILABLE]: 'account.error.no_browser',
  };
  if (exact[text]) return exact[text];
  if (text.startsWith('network error')) return 'account.error.network';
  if (text.startsWith('io error')) return 'account.error.io';
  return error!;
}

// The message of a re-sign-in request, by its reason.
export function reauthMessageKey(reason: unknown): string {
  if (reason === 'migration_keycloak') return 'account.reauth.migration_keycloak';
  if (reason === 'device_revoked') return 'account.reauth.device_revoked';
  return 'account.reauth.unauthorized';
}
