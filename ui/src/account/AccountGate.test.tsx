import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '@/api/transport';
import { dictionaries, useLanguageStore } from '@/i18n/i18n';
import { INIT_RETRY_DELAYS_MS, mapAccountError, useAccountStore } from '@/stores/account';
import { deferred, installFakeCore, refusal, type Handler } from '@/test/fakeCore';
import { renderWithProviders } from '@/test/render';
import { AccountGate, DEEP_LINK_EVENT, REAUTH_EVENT } from './AccountGate';

const PROFILE = {
  practitioner_id: 'p-1',
  first_name: 'Claire',
  last_name: 'Martin',
  email: 'claire.martin@example.org',
  rpps: null,
  siren: null,
  phone: null,
  city: null,
  cabinet: null,
};

// A core whose account is signed out until a sign-in succeeds.
function setup(handlers: Record<string, Handler> = {}) {
  let signedIn = false;
  const core = installFakeCore({
    get_account_status: () => ({ signed_in: signedIn }),
    get_practitioner_profile: () => (signedIn ? PROFILE : null),
    login_with_password: (args) => {
      if (args.password !== 'right') throw refusal('unauthorized');
      signedIn = true;
      return null;
    },
    complete_auth_with_callback_url: () => {
      signedIn = true;
      return null;
    },
    ...handlers,
  });
  renderWithProviders(
    <AccountGate>
      <p>the application</p>
    </AccountGate>,
  );
  return core;
}

const dialog = () => screen.findByRole('dialog', { name: 'Connexion à votre compte' });

async function signIn(email: string, password: string) {
  await dialog();
  fireEvent.change(screen.getByLabelText('Adresse e-mail'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Mot de passe'), { target: { value: password } });
  fireEvent.click(screen.getByRole('button', { name: 'Se connecter' }));
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  setTransport(undefined);
  useLanguageStore.setState({ language: 'fr' });
});

describe('signing in with the password', () => {
  it('a wrong password shows the credentials message, empties the password and keeps the e-mail', async () => {
    const core = setup();
    await signIn('claire.martin@example.org', 'wrong');
    expect(await screen.findByText('Identifiants incorrects. Vérifiez votre email et votre mot de passe.')).toBeInTheDocument();
    // The message and the emptied field may come in two renders.
    await waitFor(() => expect(screen.getByLabelText('Mot de passe')).toHaveValue(''));
    expect(screen.getByLabelText('Adresse e-mail')).toHaveValue('claire.martin@example.org');
    expect(screen.queryByText('the application')).toBeNull();
    expect(core.callsOf('login_with_password')).toEqual([{ email: 'claire.martin@example.org', password: 'wrong' }]);
  });

  it('the right password lets the application through with the profile names', async () => {
    setup();
    await signIn('claire.martin@example.org', 'right');
    expect(await screen.findByText('the application')).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(useAccountStore.getState()).toMatchObject({
      state: 'ok',
      practitionerFirstName: 'Claire',
      practitionerLastName: 'Martin',
      practitionerEmail: 'claire.martin@example.org',
    });
  });

  it('too many attempts show their own message', async () => {
    setup({ login_with_password: () => { throw refusal('rate limited'); } });
    await signIn('a@b.c', 'x');
    expect(await screen.findByText('Trop de tentatives. Patientez quelques instants avant de réessayer.')).toBeInTheDocument();
  });

  it("the show-password button switches the field and says what it will do, in the sign-in's own texts", async () => {
    // The master password's toggle says the same words: marked texts tell
    // which keys the sign-in reads.
    const fr = dictionaries.fr!;
    const kept = { show: fr['account.signin.show_password']!, hide: fr['account.signin.hide_password']! };
    fr['account.signin.show_password'] = 'Afficher le mot de passe du compte';
    fr['account.signin.hide_password'] = 'Masquer le mot de passe du compte';
    try {
      setup();
      await dialog();
      const field = screen.getByLabelText('Mot de passe');
      expect(field).toHaveAttribute('type', 'password');
      expect(field).toHaveAttribute('autocomplete', 'current-password');
      fireEvent.click(screen.getByRole('button', { name: 'Afficher le mot de passe du compte' }));
      expect(field).toHaveAttribute('type', 'text');
      expect(screen.getByRole('button', { name: 'Masquer le mot de passe du compte' })).toHaveAttribute('aria-pressed', 'true');
    } finally {
      fr['account.signin.show_password'] = kept.show;
      fr['account.signin.hide_password'] = kept.hide;
    }
  });
});

describe('the browser sign-in', () => {
  it('opens the sign-in page in the browser and completes on the deep link', async () => {
    const core = setup({ trigger_auth_flow: () => 'https://portal.example/desktop?state=s', 'plugin:opener|open_url': () => null });
    await dialog();
    fireEvent.click(screen.getByRole('button', { name: 'Problème de connexion\u202f? Utiliser le navigateur' }));
    await waitFor(() => expect(core.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://portal.example/desktop?state=s' }]));
    expect(useAccountStore.getState().authUrl).toBe('https://portal.example/desktop?state=s');
    act(() => core.emit(DEEP_LINK_EVENT, ['tolvarin://auth/callback?code=c&state=s']));
    expect(await screen.findByText('the application')).toBeInTheDocument();
    expect(core.callsOf('complete_auth_with_callback_url')).toEqual([{ url: 'tolvarin://auth/callback?code=c&state=s' }]);
  });

  it('a link that arrives while the account is still being read waits for the read', async () => {
    const status = deferred<{ signed_in: boolean }>();
    let signedIn = false;
    const core = setup({
      get_account_status: () => (signedIn ? { signed_in: true } : status.promise),
      complete_auth_with_callback_url: () => {
        signedIn = true;
        return null;
      },
    });
    await waitFor(() => expect(core.callsOf('get_account_status')).toHaveLength(1));
    act(() => core.emit(DEEP_LINK_EVENT, ['tolvarin://auth/callback?code=first&state=s']));
    act(() => core.emit(DEEP_LINK_EVENT, ['tolvarin://auth/callback?code=latest&state=s']));
    expect(core.callsOf('complete_auth_with_callback_url')).toEqual([]);
    await act(async () => status.resolve({ signed_in: false }));
    expect(await screen.findByText('the application')).toBeInTheDocument();
    expect(core.callsOf('complete_auth_with_callback_url')).toEqual([{ url: 'tolvarin://auth/callback?code=latest&state=s' }]);
  });

  it('a refused callback brings the dialog back with its message', async () => {
    const core = setup({ complete_auth_with_callback_url: () => { throw refusal('invalid auth state'); } });
    await dialog();
    act(() => core.emit(DEEP_LINK_EVENT, ['tolvarin://auth/callback?code=c']));
    expect(await screen.findByText("Lien d'authentification invalide ou périmé. Relancez la connexion.")).toBeInTheDocument();
  });
});

describe('when no browser can be opened', () => {
  const refused = (text: string) => () => {
    throw refusal(text);
  };
  it.each([
    ['Créer un compte', { open_registration_window: refused('browser unavailable: http://127.0.0.1:4100/register') }, 'http://127.0.0.1:4100/register'],
    ['Mot de passe oublié\u202f?', { open_forgot_password_window: refused('browser unavailable: http://127.0.0.1:4100/password/forgot') }, 'http://127.0.0.1:4100/password/forgot'],
    [
      'Problème de connexion\u202f? Utiliser le navigateur',
      { trigger_auth_flow: () => 'http://127.0.0.1:4100/desktop?state=s', 'plugin:opener|open_url': refused('Operation not supported') },
      'http://127.0.0.1:4100/desktop?state=s',
    ],
  ])('"%s" says so and shows the address to copy', async (button, handlers, address) => {
    setup(handlers);
    await dialog();
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(await screen.findByRole('alert')).toHaveTextContent("Aucun navigateur n'a pu être ouvert.");
    expect(screen.getByLabelText('Adresse à ouvrir')).toHaveValue(address);
    expect(screen.getByLabelText('Adresse à ouvrir')).toHaveAttribute('readonly');
    expect(screen.queryByText(/Operation not supported|browser unavailable/)).toBeNull();
  });

  it('another failure keeps its own message, and a new attempt clears the address', async () => {
    let fails = 'browser unavailable: http://127.0.0.1:4100/register';
    setup({ open_registration_window: () => { throw refusal(fails); } });
    await dialog();
    fireEvent.click(screen.getByRole('button', { name: 'Créer un compte' }));
    expect(await screen.findByLabelText('Adresse à ouvrir')).toBeInTheDocument();
    fails = 'http error: no display';
    fireEvent.click(screen.getByRole('button', { name: 'Créer un compte' }));
    expect(await screen.findByText('http error: no display')).toBeInTheDocument();
    expect(screen.queryByLabelText('Adresse à ouvrir')).toBeNull();
  });
});

describe('signing in again', () => {
  it.each([
    ['migration_keycloak', 'Mise à jour de sécurité — merci de vous reconnecter.'],
    ['refresh_rejected', 'Votre session a expiré. Merci de vous reconnecter.'],
  ])('%s brings the dialog back over the application, which stays', async (reason, message) => {
    const core = setup({ get_account_status: () => ({ signed_in: true }) });
    expect(await screen.findByText('the application')).toBeInTheDocument();
    act(() => core.emit(REAUTH_EVENT, { reason }));
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(await dialog()).toBeInTheDocument();
    expect(screen.getByText('the application')).toBeInTheDocument();
  });
});

describe('reading the account at start', () => {
  it('a read the page ended before the gate was shown is the gate\'s answer: the dialog at once, nothing asked again', async () => {
    const core = installFakeCore({ get_account_status: () => ({ signed_in: false }), get_practitioner_profile: () => null });
    await useAccountStore.getState().init();
    renderWithProviders(
      <AccountGate>
        <p>the application</p>
      </AccountGate>,
    );
    // On the first render, with no waiting line before it.
    expect(screen.getByRole('dialog', { name: 'Connexion à votre compte' })).toBeInTheDocument();
    expect(screen.queryByRole('status')).toBeNull();
    await act(async () => {});
    expect(core.callsOf('get_account_status')).toHaveLength(1);
  });

  it('tries four times, waiting longer each time, then shows the failure', async () => {
    vi.useFakeTimers();
    const core = setup({ get_account_status: () => { throw refusal('io error: permission denied'); } });
    await act(async () => {});
    expect(core.callsOf('get_account_status')).toHaveLength(1);
    for (const [index, delay] of INIT_RETRY_DELAYS_MS.entries()) {
      await act(async () => vi.advanceTimersByTime(delay - 1));
      expect(core.callsOf('get_account_status')).toHaveLength(index + 1);
      await act(async () => vi.advanceTimersByTime(1));
      expect(core.callsOf('get_account_status')).toHaveLength(index + 2);
    }
    vi.useRealTimers();
    expect(
      await screen.findByText("Erreur d'accès aux fichiers de l'application. Redémarrez TolVarin ou contactez le support."),
    ).toBeInTheDocument();
  });
});

describe('mapAccountError', () => {
  it.each([
    [null, 'account.error.generic'],
    ['  ', 'account.error.generic'],
    ['Server_Unavailable: maintenance', 'account.server_unavailable_error'],
    ['expired auth flow', 'account.error.expired_flow'],
    [' Invalid Auth State ', 'account.error.invalid_state'],
    ['missing auth code', 'account.error.missing_code'],
    ['invalid_credentials', 'account.error.invalid_credentials'],
    ['unauthorized', 'account.error.unauthorized'],
    ['rate limited', 'account.error.rate_limited'],
    ['configuration unavailable', 'account.error.config_unavailable'],
    ['browser_unavailable', 'account.error.no_browser'],
    ['Network Error: connection refused', 'account.error.network'],
    ['io error: disk full', 'account.error.io'],
    ['http error: status 500 on token endpoint', 'http error: status 500 on token endpoint'],
  ])('%s', (text, key) => {
    expect(mapAccountError(text)).toBe(key);
  });
});
