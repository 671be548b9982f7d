import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryRouter, RouterProvider, type NonIndexRouteObject, type RouteObject } from 'react-router';
import { createQueryClient } from '@/api/queryClient';
import { setTransport } from '@/api/transport';
import { I18nProvider } from '@/i18n/react';
import { useLanguageStore } from '@/i18n/i18n';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { useNavigationStore } from '@/stores/navigation';
import { installFakeCore, refusal, type Handler } from '@/test/fakeCore';
import { describeError } from './describeError';
import { DATABASE_UNLOCKED_EVENT } from './events';
import { routes } from './router';
import { isEntryCurrent, SIDEBAR_ENTRIES } from './Sidebar';

const STRONG = 'Correct-Horse-Battery-9';

function renderApp(handlers: Record<string, Handler>, path = '/') {
  const core = installFakeCore({
    get_recovery_status: () => ({ has_recovery_code: true, generated_at: 1767225600 }),
    check_database_state: () => 'ready',
    unlock_database: () => null,
    lock_database: () => null,
    get_dashboard_stats: () => ({
      total_patients: 0,
      sessions_this_week: 0,
      unpaid_sessions: 0,
      indexing_ready: false,
      embeddings_ready: false,
    }),
    get_recent_patients: () => [],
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

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  setTransport(undefined);
  useDatabaseLockStore.setState({ isDatabaseUnlocked: false, isChangePasswordOpen: false });
  useNavigationStore.setState({ selectedPatientId: null, patientView: 'list' });
  useLanguageStore.setState({ language: 'fr' });
  window.localStorage.clear();
});

describe('the shell around the gate', () => {
  it('keeps the working area inert while locked and announces the unlock', async () => {
    renderApp({});
    const unlocked = vi.fn();
    window.addEventListener(DATABASE_UNLOCKED_EVENT, unlocked);
    try {
      await screen.findByRole('heading', { name: 'Déverrouiller les données' });
      // The working area arrives after the gate, in a file of its own.
      await waitFor(() => expect(document.querySelector('.app')).not.toBeNull());
      expect(document.querySelector('.app')).toHaveClass('app--locked');
      expect(document.querySelector('.app')).toHaveAttribute('inert');
      await unlock();
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      expect(document.querySelector('.app')).not.toHaveClass('app--locked');
      expect(unlocked).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener(DATABASE_UNLOCKED_EVENT, unlocked);
    }
  });

  it('locks from the user menu, keeping the route, and opens the gate again', async () => {
    const { core, router } = renderApp({}, '/settings');
    await unlock();
    useNavigationStore.setState({ selectedPatientId: '12', patientView: 'edit' });
    fireEvent.pointerDown(await screen.findByRole('button', { name: /^Ouvrir le menu du compte/ }), { button: 0, pointerType: 'mouse' });
    fireEvent.click(await screen.findByRole('menuitem', { name: "Verrouiller l'application" }));
    expect(await screen.findByRole('heading', { name: 'Déverrouiller les données' })).toBeInTheDocument();
    expect(core.callsOf('lock_database')).toEqual([{}]);
    expect(core.callsOf('check_database_state')).toHaveLength(2);
    expect(useNavigationStore.getState()).toMatchObject({ selectedPatientId: null, patientView: 'list' });
    expect(router.state.location.pathname).toBe('/settings');
  });

  it('a failed lock leaves the layout unlocked', async () => {
    renderApp({ lock_database: () => { throw refusal('boom'); } });
    await unlock();
    fireEvent.pointerDown(await screen.findByRole('button', { name: /^Ouvrir le menu du compte/ }), { button: 0, pointerType: 'mouse' });
    await act(async () => fireEvent.click(await screen.findByRole('menuitem', { name: "Verrouiller l'application" })));
    expect(useDatabaseLockStore.getState().isDatabaseUnlocked).toBe(true);
    expect(screen.queryByRole('heading', { name: 'Déverrouiller les données' })).toBeNull();
  });

  it('reaches About and, through it, Support from the gate without the application menu', async () => {
    renderApp({});
    fireEvent.click(await screen.findByRole('button', { name: 'À propos' }));
    const about = await screen.findByRole('dialog', { name: 'À propos de TolVarin' });
    fireEvent.click(within(about).getByRole('button', { name: 'Contacter le support' }));
    const support = await screen.findByRole('dialog', { name: 'Contacter le support' });
    expect(within(support).getByRole('link', { name: /@/ })).toBeInTheDocument();
  });

  it('gives the focus back to the password after a wrong one', async () => {
    renderApp({ unlock_database: () => { throw refusal('invalid master password'); } });
    const field = await screen.findByLabelText('Mot de passe maître');
    fireEvent.change(field, { target: { value: 'pas-le-bon' } });
    fireEvent.click(screen.getByRole('button', { name: 'Déverrouiller' }));
    expect(await screen.findByText('Mot de passe invalide. Réessayez.')).toBeInTheDocument();
    expect(field).toHaveFocus();
  });

  it('closes the narrow navigation drawer on Escape and gives the focus back to its button', async () => {
    renderApp({});
    await unlock();
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    const toggle = screen.getByRole('button', { name: 'Afficher ou masquer le menu' });
    fireEvent.click(toggle);
    expect(document.querySelector('.sidebar')).toHaveClass('sidebar--open');
    expect(screen.getByRole('button', { name: 'Fermer la navigation' })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(document.querySelector('.sidebar')).not.toHaveClass('sidebar--open');
    expect(toggle).toHaveFocus();
  });

  it('warns while no recovery code exists and leads to the security tab', async () => {
    const { router } = renderApp({ get_recovery_status: () => ({ has_recovery_code: false, generated_at: null }) });
    await unlock();
    const banner = await screen.findByRole('alert');
    expect(banner).toHaveTextContent("Attention, vous n'avez pas encore créé votre code de récupération.");
    fireEvent.click(screen.getByRole('button', { name: 'Créer mon code de récupération' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/settings'));
    expect(router.state.location.search).toBe('?tab=security');
    expect(await screen.findByRole('tab', { name: 'Sécurité', selected: true })).toBeInTheDocument();
  });

  it('switches the language from the general settings and tells the core', async () => {
    const { core } = renderApp({ set_app_locale: () => null }, '/settings');
    await unlock();
    fireEvent.click(await screen.findByRole('radio', { name: 'English' }));
    expect(await screen.findByRole('heading', { name: 'Settings', level: 1 })).toBeInTheDocument();
    expect(within(screen.getByRole('navigation', { name: 'Main menu' })).getByRole('link', { name: 'Dashboard' })).toBeInTheDocument();
    expect(window.localStorage.getItem('tolvarin.locale')).toBe('en');
    await waitFor(() => expect(core.callsOf('set_app_locale')).toEqual([{ locale: 'en' }]));
  });

  // Each case: a settings tab opened on the page's address behind the gate,
  // a read the core refuses while locked, and what the tab shows of it once
  // unlocked.
  it.each([
    {
      path: '/settings',
      command: 'get_calendar_export_status',
      answer: { enabled: true, ical_url: null },
      shown: () => screen.findByRole('switch', { name: 'Activé — vos créneaux sont publiés', checked: true }),
    },
    {
      path: '/settings?tab=billing',
      command: 'get_payment_methods',
      answer: ['Chèque de banque'],
      shown: () => screen.findByText('Chèque de banque'),
    },
  ])('a tab opened behind the gate reads $command once the database is open', async ({ path, command, answer, shown }) => {
    // As the core does: every read of the practice is refused while locked.
    let open = false;
    const { core } = renderApp(
      {
        unlock_database: () => {
          open = true;
          return null;
        },
        [command]: () => {
          if (!open) throw refusal('database is locked');
          return answer;
        },
      },
      path,
    );
    await screen.findByRole('heading', { name: 'Déverrouiller les données' });
    await waitFor(() => expect(document.querySelector('.app')).not.toBeNull());
    await unlock();
    expect(await shown()).toBeInTheDocument();
    expect(core.callsOf(command)).toHaveLength(1);
  });

  it('shows the path in the breadcrumb; no sidebar entry is current on the settings', async () => {
    renderApp({}, '/settings');
    await unlock();
    const breadcrumb = await screen.findByRole('navigation', { name: "Fil d'Ariane" });
    expect(breadcrumb).toHaveTextContent('Tableau de bord/Paramètres');
    const sidebar = screen.getByRole('navigation', { name: 'Menu principal' });
    expect(within(sidebar).getByRole('link', { name: 'Tableau de bord' })).not.toHaveAttribute('aria-current');
    expect(within(sidebar).getByRole('link', { name: 'Séances' })).toHaveAttribute('data-tour-id', 'tour-sessions');
  });
});

describe('core events and failures', () => {
  it('reacts to the indexing status', async () => {
    const { core } = renderApp({});
    await unlock();
    const unlocked = vi.fn();
    window.addEventListener(DATABASE_UNLOCKED_EVENT, unlocked);
    try {
      act(() => core.emit('indexing://status', { status: 'error', message: 'modèle absent' }));
      expect(await screen.findByText('Erreur IA : modèle absent')).toBeInTheDocument();
      act(() => core.emit('indexing://status', { status: 'loading_model', message: 'Loading AI model...' }));
      expect(await screen.findByText('Chargement du modèle IA en cours…')).toBeInTheDocument();
      act(() => core.emit('indexing://status', { status: 'ready', message: 'Semantic index ready' }));
      expect(unlocked).toHaveBeenCalledTimes(1);
      // A model hub out of reach is a state beside the search, in the page's
      // language, not an error toast; the next "ready" ends it.
      act(() => core.emit('indexing://status', { status: 'model_unreachable', message: "Model hub unreachable: Couldn't resolve host name" }));
      expect(await screen.findByTestId('indexing-indicator')).toHaveTextContent('Recherche par mots seulement');
      expect(screen.queryByText(/resolve host/)).not.toBeInTheDocument();
      act(() => core.emit('indexing://status', { status: 'ready', message: 'Semantic index ready' }));
      expect(screen.queryByTestId('indexing-indicator')).not.toBeInTheDocument();
    } finally {
      window.removeEventListener(DATABASE_UNLOCKED_EVENT, unlocked);
    }
  });

  it('a failing screen is replaced by the error card while the sidebar keeps working', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    function Broken(): never {
      throw new Error('render failure');
    }
    const layout = routes[0] as NonIndexRouteObject;
    const withBroken: RouteObject[] = [{ ...layout, children: [...(layout.children ?? []), { path: 'broken', element: <Broken /> }] }];
    installFakeCore({
      get_recovery_status: () => ({ has_recovery_code: true, generated_at: 1 }),
      check_database_state: () => 'ready',
      unlock_database: () => null,
    });
    const router = createMemoryRouter(withBroken, { initialEntries: ['/broken'] });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <I18nProvider>
          <RouterProvider router={router} />
        </I18nProvider>
      </QueryClientProvider>,
    );
    await unlock();
    expect(await screen.findByRole('heading', { name: 'Une erreur inattendue est survenue' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Recharger' })).toBeInTheDocument();
    fireEvent.click(within(screen.getByRole('navigation', { name: 'Menu principal' })).getByRole('link', { name: 'Patients' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/patients'));
    expect(screen.getByRole('heading', { name: 'Une erreur inattendue est survenue' })).toBeInTheDocument();
  });
});

describe('sidebar entries', () => {
  const entry = (id: string) => SIDEBAR_ENTRIES.find((e) => e.id === id)!;
  it.each([
    ['dashboard', '/', true],
    ['patients', '/patients', true],
    ['patients', '/patients/12', false],
    ['sessions', '/sessions/42', true],
    ['sessions', '/sessionsx', false],
    ['stats', '/activity-tracking', true],
  ])('%s is current on %s: %s', (id, path, current) => {
    expect(isEntryCurrent(entry(id), path)).toBe(current);
  });
});

describe('describeError', () => {
  const t = (key: string) => `<${key}>`;
  it.each([
    [new Error('disk full'), 'disk full'],
    ['plain refusal', 'plain refusal'],
    ['', '<common.error_unknown>'],
    ['  Invalid ', '<common.error_unknown>'],
    [{ Internal: 'x' }, '<common.error_unknown>'],
    [new Error(''), '<common.error_unknown>'],
    [42, '42'],
  ])('%j gives %j', (value, expected) => {
    expect(describeError(value, t)).toBe(expected);
  });
});
