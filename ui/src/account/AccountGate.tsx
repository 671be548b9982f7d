import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { accountApi } from '@/api/account';
import { errorText } from '@/api/errors';
import { isInShell, listen } from '@/api/client';
import { Logo } from '@/app/Logo';
import { SUPPORT_EMAIL } from '@/app/buildConfig';
import { Button, CopyField, Field, GateDialog, Input, PasswordInput } from '@/components/ui';
import { AuthChrome } from '@/gate/AuthChrome';
import { useT } from '@/i18n/react';
import { BROWSER_UNAVAILABLE, mapAccountError, reauthMessageKey, useAccountStore } from '@/stores/account';
import './account.css';

const SIGN_IN_PASSWORD_TOGGLE = { show: 'account.signin.show_password', hide: 'account.signin.hide_password' };

export const DEEP_LINK_EVENT = 'deep-link://new-url';
export const REAUTH_EVENT = 'license://reauth-required';

function firstAddress(payload: unknown): string | null {
  if (Array.isArray(payload)) return typeof payload[0] === 'string' ? payload[0] : null;
  return typeof payload === 'string' ? payload : null;
}

export interface AccountGateProps {
  children: ReactNode;
  onOpenAbout?: () => void;
  onCheckUpdates?: () => void;
}

// Until the practitioner is signed in to the account, the sign-in dialog
// stands in place of the application. Once the application has been shown,
// a later request to sign in again (the core could not renew the login)
// brings the dialog back over it without taking it down, so nothing being
// edited is lost.
export function AccountGate({ children, onOpenAbout, onCheckUpdates }: AccountGateProps) {
  const t = useT();
  const state = useAccountStore((s) => s.state);
  const loading = useAccountStore((s) => s.loading);
  const error = useAccountStore((s) => s.error);
  const unopenedUrl = useAccountStore((s) => s.unopenedUrl);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [shown, setShown] = useState(false);
  // Until the first read of the account ends, the waiting line stands in
  // for the dialog: a signed-in practitioner never sees the dialog flash.
  // The page starts that read before its first render; when it has ended by
  // the time the gate is shown, its answer is the gate's.
  const [read, setRead] = useState(() => useAccountStore.getState().checked);
  const initDone = useRef(false);
  const heldLink = useRef<string | null>(null);

  const completeCallback = async (url: string) => {
    try {
      await accountApi.completeAuthWithCallbackUrl(url);
      await useAccountStore.getState().init();
    } catch (failure) {
      console.warn('Auth callback failed:', errorText(failure));
      useAccountStore.getState().forceReauth(errorText(failure));
    }
  };

  useEffect(() => {
    let alive = true;
    const account = useAccountStore.getState();
    void (account.checked ? Promise.resolve() : account.init())
      .then(() => {
        if (!alive) return;
        initDone.current = true;
        setRead(true);
        const held = heldLink.current;
        heldLink.current = null;
        if (held) void completeCallback(held);
      });
    if (!isInShell()) return () => void (alive = false);
    const stops = [
      listen(DEEP_LINK_EVENT, (payload) => {
        const url = firstAddress(payload);
        if (!url) return;
        if (!initDone.current) heldLink.current = url;
        else void completeCallback(url);
      }),
      listen(REAUTH_EVENT, (payload) => {
        const reason = (payload as { reason?: unknown } | null)?.reason;
        useAccountStore.getState().forceReauth(reauthMessageKey(reason));
      }),
    ];
    return () => {
      alive = false;
      stops.forEach((stop) => stop());
    };
  }, []);

  useEffect(() => {
    if (state === 'ok') setShown(true);
  }, [state]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    await useAccountStore.getState().loginWithPassword(email, password);
    setPassword('');
  };

  const signedOut = state === 'init';
  const errorBlock = error ? (
    error === BROWSER_UNAVAILABLE && unopenedUrl ? (
      // No browser took the page: its address, to open by hand.
      <div className="stack-8">
        <p className="account-error" role="alert">
          {t('account.error.no_browser')}
        </p>
        <CopyField id="account-unopened-url" label={t('account.error.no_browser_address')} value={unopenedUrl} />
      </div>
    ) : error.toLowerCase().includes('server_unavailable') ? (
      <div className="account-error" role="alert">
        <p>{t('account.server_unavailable_desc')}</p>
        <button
          type="button"
          className="account-link"
          onClick={() => void accountApi.openInBrowser(`mailto:${SUPPORT_EMAIL}`).catch(() => {})}
        >
          {t('account.contact_support')}
        </button>
      </div>
    ) : (
      <p className="account-error" role="alert">
        {t(mapAccountError(error))}
      </p>
    )
  ) : null;

  return (
    <>
      {shown || state === 'ok' ? children : null}
      {signedOut && (loading || !read) ? (
        <div className="account-waiting" role="status" aria-live="polite">
          <Loader2 className="spin" aria-hidden="true" />
          <span>{t('account.signin.waiting')}</span>
        </div>
      ) : null}
      {signedOut && !loading && read ? (
        <GateDialog
          size="sm"
          className="gate account-signin"
          title={t('account.signin.title')}
          description={t('account.signin.description')}
          headerExtra={
            <div className="gate__logo">
              <Logo height={32} alt="TolVarin" />
            </div>
          }
        >
          <div className="stack-16">
            <form className="stack-12" onSubmit={submit}>
              <Field id="login-email" label={t('account.signin.email_label')}>
                <Input type="email" autoComplete="email" required value={email} onChange={(event) => setEmail(event.target.value)} autoFocus />
              </Field>
              <Field id="login-password" label={t('account.signin.password_label')}>
                <PasswordInput
                  autoComplete="current-password"
                  toggleLabelKeys={SIGN_IN_PASSWORD_TOGGLE}
                  required
                  value={password}
                  onChange={(event) => setPassword(event.target.value)}
                />
              </Field>
              {errorBlock}
              <Button type="submit" block size="lg" disabled={loading}>
                {t('account.signin.sign_in')}
              </Button>
            </form>
            <Button block variant="secondary" onClick={() => void useAccountStore.getState().openRegistration()}>
              {t('account.signin.create_account')}
            </Button>
            <div className="account-links">
              <button type="button" className="account-link" onClick={() => void useAccountStore.getState().openForgotPassword()}>
                {t('account.signin.forgot_password')}
              </button>
              <button type="button" className="account-link" onClick={() => void useAccountStore.getState().startAuthFlow()}>
                {t('account.signin.trouble_signing_in')}
              </button>
            </div>
            <AuthChrome onOpenAbout={onOpenAbout} onCheckUpdates={onCheckUpdates} />
          </div>
        </GateDialog>
      ) : null}
    </>
  );
}
