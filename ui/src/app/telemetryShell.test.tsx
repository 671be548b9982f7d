import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { createQueryClient } from '@/api/queryClient';
import { setTransport } from '@/api/transport';
import { useLanguageStore } from '@/i18n/i18n';
import { I18nProvider } from '@/i18n/react';
import { PrivacySettingsPanel } from '@/settings/PrivacySettingsPanel';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { deferred, installFakeCore, refusal, type Handler } from '@/test/fakeCore';
import { installFakeNetwork, storeConsent, type FakeNetwork } from '@/test/network';
import { renderWithProviders } from '@/test/render';
import { CONSENT_STORAGE_KEY, isErrorTelemetryRunning, isProductAnalyticsRunning, startErrorTelemetry, stopProductAnalytics, surveyStore } from '@/telemetry';
import { routes } from './router';
import { startPage } from './startup';

const STRONG = 'Correct-Horse-Battery-9';
const PLANTED = 'Dupont-Marchal';
const BUNDLE_DIR = '/home/praticien/.local/share/tolvarin/support/diagnostics/2026-03-01_14-30-05';
const STORE_PATH = '/api/42/store/';

let net: FakeNetwork;

function renderApp(handlers: Record<string, Handler> = {}, path = '/') {
  const core = installFakeCore({
    get_recovery_status: () => ({ has_recovery_code: true, generated_at: 1767225600 }),
    check_database_state: () => 'ready',
    unlock_database: () => null,
    'plugin:app|version': () => '0.3.2',
    ...handlers,
  });
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <I18nProvider>
        <RouterProvider router={router} />
      </I18nProvider>
    </QueryClientProvider>,
  );
  return { core, router };
}

async function unlock() {
  fireEvent.change(await screen.findByLabelText('Mot de passe maître'), { target: { value: STRONG } });
  fireEvent.click(screen.getByRole('button', { name: 'Déverrouiller' }));
  await waitFor(() => expect(useDatabaseLockStore.getState().isDatabaseUnlocked).toBe(true));
}

const analyticsEvents = () => net.bodies('/capture/').map((b) => ({ event: b.event, properties: b.properties as Record<string, unknown> }));

beforeEach(() => {
  net = installFakeNetwork();
  // The build of these tests names both services (the stand-in ingests' form).
  vi.stubEnv('VITE_TELEMETRY_DSN_DEV', 'http://0123456789abcdef0123456789abcdef@127.0.0.1:40123/42');
  vi.stubEnv('VITE_ANALYTICS_HOST', 'http://127.0.0.1:40124');
  vi.stubEnv('VITE_ANALYTICS_KEY', 'phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH');
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

afterEach(() => {
  startErrorTelemetry(false);
  stopProductAnalytics();
  setTransport(undefined);
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false, isChangePasswordOpen: false });
  useLanguageStore.setState({ language: 'fr' });
  window.localStorage.clear();
});

describe('the consent question', () => {
  it('opens over the start gate on a first start, and nothing is sent before it is answered', async () => {
    storeConsent(null);
    const { core } = renderApp();
    const question = await screen.findByRole('dialog', { name: 'Améliorer TolVarin' });
    expect(question).toHaveTextContent('Aucune donnée patient n’est collectée.');
    expect(question).toHaveTextContent('Vous pouvez modifier ce choix à tout moment dans les paramètres de confidentialité.');
    // Both are open; the question is the later one in the page, so it is on top.
    const dialogs = document.querySelectorAll('[role="dialog"]');
    expect(dialogs).toHaveLength(2);
    expect(dialogs[0]).toHaveTextContent('Déverrouiller les données');
    expect(dialogs[1]).toBe(question);
    expect(core.callsOf('set_telemetry_consent')).toEqual([]);
    expect(net.requests).toEqual([]);
  });

  it('accepting stores the choice, tells the core, starts analytics and counts the change', async () => {
    storeConsent(null);
    const { core } = renderApp();
    fireEvent.click(await screen.findByRole('button', { name: 'Autoriser' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Améliorer TolVarin' })).toBeNull());
    expect(window.localStorage.getItem(CONSENT_STORAGE_KEY)).toBe('granted');
    await waitFor(() => expect(core.callsOf('set_telemetry_consent')).toEqual([{ granted: true }]));
    await waitFor(() =>
      expect(analyticsEvents()).toContainEqual({ event: 'telemetry_consent_changed', properties: expect.objectContaining({ consent: 'granted', source: 'dialog' }) }),
    );
    expect(isProductAnalyticsRunning()).toBe(true);
  });

  it.each([
    ['the decline button', () => fireEvent.click(screen.getByRole('button', { name: 'Refuser' }))],
    ['Escape', () => fireEvent.keyDown(screen.getByRole('dialog', { name: 'Améliorer TolVarin' }), { key: 'Escape' })],
    ['the close button', () => fireEvent.click(within(screen.getByRole('dialog', { name: 'Améliorer TolVarin' })).getByRole('button', { name: 'Fermer' }))],
  ])('closing it with %s declines: the core hears false and nothing leaves', async (_way, close) => {
    storeConsent(null);
    const { core } = renderApp();
    await screen.findByRole('dialog', { name: 'Améliorer TolVarin' });
    // The dialog opens over the start gate once the account is read; its
    // Escape handling is in place once its layer has settled.
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    act(() => close());
    await waitFor(() => expect(core.callsOf('set_telemetry_consent')).toEqual([{ granted: false }]));
    expect(window.localStorage.getItem(CONSENT_STORAGE_KEY)).toBe('denied');
    expect(screen.queryByRole('dialog', { name: 'Améliorer TolVarin' })).toBeNull();
    expect(isProductAnalyticsRunning()).toBe(false);
    expect(net.requests).toEqual([]);
  });

  it('a refusal of the core is only logged; the page keeps the choice', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    storeConsent(null);
    renderApp({ set_telemetry_consent: () => { throw refusal('boom'); } });
    fireEvent.click(await screen.findByRole('button', { name: 'Refuser' }));
    await waitFor(() => expect(warn).toHaveBeenCalledWith('Failed to propagate telemetry consent to core:', 'boom'));
    expect(window.localStorage.getItem(CONSENT_STORAGE_KEY)).toBe('denied');
  });
});

describe('page start', () => {
  it.each([
    ['granted', [{ granted: true }]],
    ['denied', [{ granted: false }]],
    [null, []],
  ] as const)('with the stored choice %s the core hears %j', async (choice, expected) => {
    storeConsent(choice);
    const core = installFakeCore({ set_app_locale: () => null, 'plugin:app|version': () => '0.3.2' });
    const stop = startPage(true);
    try {
      expect(core.callsOf('set_app_locale')).toEqual([{ locale: 'fr' }]);
      await waitFor(() => expect(core.callsOf('set_telemetry_consent')).toEqual(expected));
      expect(isErrorTelemetryRunning()).toBe(true);
      await waitFor(() => expect(isProductAnalyticsRunning()).toBe(choice === 'granted'));
      if (choice !== 'granted') expect(net.requests).toEqual([]);
    } finally {
      stop();
    }
  });

  it('going offline stops both clients; coming online starts them again and looks for a survey', async () => {
    storeConsent('granted');
    installFakeCore({ set_app_locale: () => null, 'plugin:app|version': () => '0.3.2' });
    net.answer('/api/surveys/', { surveys: [{ id: 's-1', name: 'Satisfaction', questions: [{ type: 'rating', question: 'How satisfied?' }] }] });
    const stop = startPage(true);
    try {
      await waitFor(() => expect(surveyStore.getState().survey?.id).toBe('s-1'));
      surveyStore.setState({ survey: null });
      window.dispatchEvent(new Event('offline'));
      expect(isErrorTelemetryRunning()).toBe(false);
      expect(isProductAnalyticsRunning()).toBe(false);
      window.dispatchEvent(new Event('online'));
      expect(isErrorTelemetryRunning()).toBe(true);
      await waitFor(() => expect(surveyStore.getState().survey?.id).toBe('s-1'));
      expect(net.to('/api/surveys/')).toHaveLength(2);
    } finally {
      stop();
    }
  });
});

describe('the privacy settings', () => {
  it('a fresh installation shows "non défini" with "Refuser" selected', () => {
    storeConsent(null);
    renderWithProviders(<PrivacySettingsPanel />);
    expect(screen.getByText('Statut actuel : non défini')).toBeInTheDocument();
    expect(screen.getByRole('radio', { name: 'Refuser' })).toHaveAttribute('aria-checked', 'true');
  });

  it('changing the choice stores it, the core hears it and analytics follows', async () => {
    const { core } = renderApp({}, '/settings?tab=privacy');
    await unlock();
    const panel = await screen.findByRole('tabpanel', { name: 'Télémétrie' });
    expect(within(panel).getByText('Statut actuel : refusé')).toBeInTheDocument();
    fireEvent.click(within(panel).getByRole('radio', { name: 'Autoriser' }));
    expect(await within(panel).findByText('Statut actuel : autorisé')).toBeInTheDocument();
    expect(window.localStorage.getItem(CONSENT_STORAGE_KEY)).toBe('granted');
    await waitFor(() => expect(core.callsOf('set_telemetry_consent').at(-1)).toEqual({ granted: true }));
    await waitFor(() => expect(isProductAnalyticsRunning()).toBe(true));
    fireEvent.click(within(panel).getByRole('radio', { name: 'Refuser' }));
    await waitFor(() => expect(core.callsOf('set_telemetry_consent').at(-1)).toEqual({ granted: false }));
    expect(isProductAnalyticsRunning()).toBe(false);
    // The refusal itself is never counted: nothing leaves without consent.
    expect(analyticsEvents().filter((e) => e.properties.consent === 'denied')).toEqual([]);
  });
});

describe('application-menu events', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  it('exports diagnostics once however often the item is chosen, and shows the folder', async () => {
    const answer = deferred();
    const { core } = renderApp({ export_diagnostics_bundle: () => answer.promise });
    await screen.findByRole('heading', { name: 'Déverrouiller les données' });
    act(() => core.emit('menu://export-diagnostics', { source: 'menu' }));
    act(() => core.emit('menu://export-diagnostics', { source: 'menu' }));
    expect(await screen.findByText('Export du diagnostic en cours...')).toBeInTheDocument();
    await act(async () => answer.resolve({ schema_version: 1, diagnostics_path: `${BUNDLE_DIR}/diagnostics.json`, logs: [], bundle_dir: BUNDLE_DIR }));
    expect(await screen.findByText(`Diagnostic exporté : ${BUNDLE_DIR}`)).toBeInTheDocument();
    expect(core.callsOf('export_diagnostics_bundle')).toEqual([{}]);
    expect(screen.getAllByText(/^Diagnostic exporté/)).toHaveLength(1);
    // The guard is cleared: the item works again.
    core.on('export_diagnostics_bundle', () => ({ bundle_dir: `${BUNDLE_DIR}-2` }));
    act(() => core.emit('menu://export-diagnostics', { source: 'menu' }));
    expect(await screen.findByText(`Diagnostic exporté : ${BUNDLE_DIR}-2`)).toBeInTheDocument();
  });

  it('a failure without text shows the unknown-error text', async () => {
    const { core } = renderApp({ export_diagnostics_bundle: () => { throw refusal(''); } });
    await screen.findByRole('heading', { name: 'Déverrouiller les données' });
    act(() => core.emit('menu://export-diagnostics', { source: 'menu' }));
    expect(await screen.findByText('Erreur export diagnostic : Une erreur inconnue est survenue')).toBeInTheDocument();
  });

  it('with consent, a failure is reported and counted without its text', async () => {
    storeConsent('granted');
    startErrorTelemetry(true);
    const failure = `cannot write /home/${PLANTED}/support: permission denied`;
    const { core } = renderApp({ export_diagnostics_bundle: () => { throw refusal(failure); } });
    await waitFor(() => expect(isProductAnalyticsRunning()).toBe(true));
    act(() => core.emit('menu://export-diagnostics', { source: 'menu' }));
    expect(await screen.findByText(`Erreur export diagnostic : ${failure}`)).toBeInTheDocument();
    await waitFor(() =>
      expect(analyticsEvents()).toContainEqual({ event: 'diagnostics_exported', properties: expect.objectContaining({ source: 'menu', success: false }) }),
    );
    const [report] = net.bodies(STORE_PATH);
    expect(report).toMatchObject({
      tags: { area: 'support', command: 'export_diagnostics_bundle', source: 'ui' },
      extra: { rawError: '[Filtered]' },
    });
    expect(net.everything()).not.toContain('Dupont');
  });

  it('without consent a failure is neither reported nor counted', async () => {
    startErrorTelemetry(true);
    const { core } = renderApp({ export_diagnostics_bundle: () => { throw refusal('disk full'); } });
    await screen.findByRole('heading', { name: 'Déverrouiller les données' });
    act(() => core.emit('menu://export-diagnostics', { source: 'menu' }));
    expect(await screen.findByText('Erreur export diagnostic : disk full')).toBeInTheDocument();
    expect(net.requests).toEqual([]);
  });

  it('a success is counted with consent', async () => {
    storeConsent('granted');
    const { core } = renderApp({ export_diagnostics_bundle: () => ({ bundle_dir: BUNDLE_DIR }) });
    await waitFor(() => expect(isProductAnalyticsRunning()).toBe(true));
    act(() => core.emit('menu://export-diagnostics', { source: 'menu' }));
    await waitFor(() =>
      expect(analyticsEvents()).toContainEqual({ event: 'diagnostics_exported', properties: expect.objectContaining({ source: 'menu', success: true }) }),
    );
  });

  it('contact support opens the support dialog, whose link opens the support page in the interface language', async () => {
    const { core } = renderApp({ open_support_page: () => null });
    await unlock();
    act(() => core.emit('menu://contact-support', { source: 'menu' }));
    const dialog = await screen.findByRole('dialog', { name: 'Contacter le support' });
    expect(within(dialog).getByRole('link', { name: /support@/ })).toHaveAttribute('href', expect.stringMatching(/^mailto:support@/));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Ouvrir la page support' }));
    await waitFor(() => expect(core.callsOf('open_support_page')).toEqual([{ locale: 'fr' }]));
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });

  it('a support page that cannot open shows the error line, cleared when the dialog opens again', async () => {
    const { core } = renderApp({ open_support_page: () => { throw refusal({ Internal: 'no browser' }); } });
    await unlock();
    act(() => core.emit('menu://contact-support', { source: 'menu' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Ouvrir la page support' }));
    expect(await screen.findByRole('alert')).toHaveTextContent("Impossible d'ouvrir la page support. Écrivez-nous à l'adresse ci-dessus.");
    // The footer's button (the corner one has the same name).
    fireEvent.click(screen.getAllByRole('button', { name: 'Fermer' })[0]!);
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Contacter le support' })).toBeNull());
    act(() => core.emit('menu://contact-support', { source: 'menu' }));
    const dialog = await screen.findByRole('dialog', { name: 'Contacter le support' });
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });

  it('preferences goes to the settings behind an open dialog; about opens; export and import do nothing', async () => {
    const { core, router } = renderApp();
    await unlock();
    act(() => core.emit('menu://about', { source: 'menu' }));
    expect(await screen.findByRole('dialog', { name: 'À propos de TolVarin' })).toBeInTheDocument();
    act(() => core.emit('menu://preferences', { source: 'menu' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/settings'));
    expect(screen.getByRole('dialog', { name: 'À propos de TolVarin' })).toBeInTheDocument();
    const before = core.calls.length;
    act(() => {
      core.emit('menu://export', { source: 'menu' });
      core.emit('menu://import', { source: 'menu' });
    });
    expect(core.calls.length).toBe(before);
    expect(router.state.location.pathname).toBe('/settings');
  });
});

describe('reports of the start gate', () => {
  it('a refusal quoting a patient name leaves only as "[Filtered]"', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    storeConsent('granted');
    startErrorTelemetry(true);
    renderApp({ unlock_database: () => { throw refusal(`database error near ${PLANTED}`); } });
    fireEvent.change(await screen.findByLabelText('Mot de passe maître'), { target: { value: STRONG } });
    fireEvent.click(screen.getByRole('button', { name: 'Déverrouiller' }));
    await waitFor(() => expect(net.bodies(STORE_PATH).map((r) => r.message)).toEqual(['db.unlock.failure', 'CommandRefusal']));
    expect(net.bodies(STORE_PATH)[0]!.extra).toMatchObject({ flow: 'unlock', invalidPassword: false, errorMessage: '[Filtered]' });
    expect(net.everything()).not.toContain('Dupont');
  });
});

describe('usage events of the layout', () => {
  it('app_opened is counted once the flags are known, with their values', async () => {
    net.answer('/flags/', { featureFlags: { 'exp.onboarding-flow': 'guided', 'ui.new-layout': true } });
    storeConsent('granted');
    renderApp();
    await waitFor(() =>
      expect(analyticsEvents()).toContainEqual({
        event: 'app_opened',
        properties: expect.objectContaining({ area: 'home', onboardingVariant: 'guided', newUiEnabled: true, source: 'ui' }),
      }),
    );
  });

  it('a survey waits for the unlock, is answered by choosing, and its answers are counted', async () => {
    storeConsent('granted');
    renderApp();
    await waitFor(() => expect(isProductAnalyticsRunning()).toBe(true));
    act(() =>
      surveyStore.setState({
        survey: {
          id: 's-1',
          name: 'Votre satisfaction',
          questions: [
            { type: 'rating', question: 'Êtes-vous satisfait de TolVarin ?', scale: 5 },
            { type: 'single_choice', question: 'Quel usage ?', choices: ['Cabinet', 'Visio'] },
          ],
        },
      }),
    );
    expect(screen.queryByRole('dialog', { name: 'Votre satisfaction' })).toBeNull();
    await unlock();
    const dialog = await screen.findByRole('dialog', { name: 'Votre satisfaction' });
    const send = within(dialog).getByRole('button', { name: 'Envoyer' });
    expect(send).toBeDisabled();
    fireEvent.click(within(dialog).getByRole('button', { name: '4 sur 5' }));
    fireEvent.click(within(dialog).getByRole('radio', { name: 'Visio' }));
    fireEvent.click(send);
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Votre satisfaction' })).toBeNull());
    expect(analyticsEvents()).toContainEqual({ event: 'survey sent', properties: expect.objectContaining({ surveyId: 's-1', responses: [4, 1] }) });
  });
});

