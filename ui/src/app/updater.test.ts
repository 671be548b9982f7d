import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '@/api/transport';
import { toast } from '@/components/ui';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { checkForUpdates, failureReason, resetUpdaterState, setAutoUpdateEnabled } from './updater';

vi.mock('@/components/ui', async (original) => {
  const actual = await original<typeof import('@/components/ui')>();
  const fake = Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn(), info: vi.fn(), dismiss: vi.fn() });
  return { ...actual, toast: fake };
});

const offer = { rid: 4, currentVersion: '0.3.2', version: '0.3.3', date: null, body: null, rawJson: {} };
const toastFn = toast as unknown as ReturnType<typeof vi.fn> & Record<'success' | 'error' | 'info', ReturnType<typeof vi.fn>>;

beforeEach(() => {
  resetUpdaterState();
  vi.clearAllMocks();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => setTransport(undefined));

describe('checkForUpdates', () => {
  it('checks once per page load at start and stays silent when nothing is newer or the server fails', async () => {
    const core = installFakeCore({ 'plugin:updater|check': () => null });
    setAutoUpdateEnabled(true);
    await checkForUpdates('startup');
    await checkForUpdates('startup');
    expect(core.callsOf('plugin:updater|check')).toHaveLength(1);
    resetUpdaterState();
    setAutoUpdateEnabled(true);
    core.on('plugin:updater|check', () => {
      throw refusal('Could not fetch a valid release JSON from the remote');
    });
    await checkForUpdates('startup');
    expect(toastFn).not.toHaveBeenCalled();
    expect(toastFn.success).not.toHaveBeenCalled();
    expect(toastFn.error).not.toHaveBeenCalled();
  });

  it('does nothing before the core has said whether updates install themselves', async () => {
    const core = installFakeCore({ 'plugin:updater|check': () => offer });
    await checkForUpdates('menu');
    expect(core.calls).toHaveLength(0);
  });

  it('installs at once when automatic updates are on, and tells a second request it is running', async () => {
    let finish: () => void = () => {};
    const core = installFakeCore({
      'plugin:updater|check': () => offer,
      'plugin:updater|download_and_install': () => new Promise<void>((resolve) => (finish = resolve)),
    });
    setAutoUpdateEnabled(true);
    const first = checkForUpdates('menu');
    await vi.waitFor(() => expect(core.callsOf('plugin:updater|download_and_install')).toEqual([{ rid: 4, onEvent: null }]));
    await checkForUpdates('menu');
    expect(toastFn).toHaveBeenCalledWith('Une mise à jour est déjà en cours.');
    finish();
    await first;
  });

  it('only announces the update when automatic updates are off; installing waits for the practitioner', async () => {
    const core = installFakeCore({ 'plugin:updater|check': () => offer, 'plugin:updater|download_and_install': () => null });
    setAutoUpdateEnabled(false);
    await checkForUpdates('startup');
    expect(core.callsOf('plugin:updater|download_and_install')).toHaveLength(0);
    const [text, options] = toastFn.info.mock.calls.at(-1)!;
    expect(text).toBe('Mise à jour disponible (0.3.3).');
    options.action.onClick();
    await vi.waitFor(() => expect(core.callsOf('plugin:updater|download_and_install')).toHaveLength(1));
  });

  it('shows a failure from the menu, whatever step failed', async () => {
    installFakeCore({
      'plugin:updater|check': () => offer,
      'plugin:updater|download_and_install': () => {
        throw refusal('the signature was made by another key');
      },
    });
    setAutoUpdateEnabled(true);
    await checkForUpdates('menu');
    expect(toastFn.error).toHaveBeenCalledWith('Échec de la mise à jour.', {
      id: 'updater',
      description: 'La signature de la mise à jour n’est pas valide\u202f: rien n’a été installé.',
    });
  });

  // The facility's texts are English: the toast gives the reason in the
  // interface's language, or none.
  it.each([
    ['Could not fetch a valid release JSON from the remote', 'Le serveur des mises à jour ne répond pas.'],
    ['the signature does not verify', 'La signature de la mise à jour n’est pas valide\u202f: rien n’a été installé.'],
    ['the download broke off: connection reset', 'Le téléchargement a été interrompu\u202f: rien n’a été installé.'],
    ['the package could not be downloaded: status 404', 'Le téléchargement a été interrompu\u202f: rien n’a été installé.'],
    ['an update cannot be installed while a restore runs', 'Une restauration est en cours\u202f: réessayez quand elle sera terminée.'],
    ['the package archive is damaged', undefined],
  ])('the failure "%s" reads %j', (text, reason) => {
    expect(failureReason(new Error(text))).toBe(reason);
  });

  // The core ends the program once the package is in; a page served to a
  // browser then sees its call broken off, which is no failure.
  it.each([
    ['the whole package arrived, then the call broke off', ['Started', 'Finished'], new TypeError('Failed to fetch'), false],
    ['the call broke off mid-download', ['Started'], new TypeError('Failed to fetch'), true],
    ['the core refused after the download', ['Started', 'Finished'], refusal('the update could not be staged'), true],
  ])('when %s, a failure is shown: %s', async (_what, events, failure, failed) => {
    const core = installFakeCore({
      'plugin:updater|check': () => offer,
      'plugin:updater|download_and_install': () => {
        for (const event of events) core.emit('updater://download', { event, data: { contentLength: 10 } });
        throw failure;
      },
    });
    setAutoUpdateEnabled(true);
    await checkForUpdates('menu');
    expect(toastFn.error).toHaveBeenCalledTimes(failed ? 1 : 0);
    const closing = toastFn.info.mock.calls.some(([text]) => text === 'Version 0.3.3 téléchargée\u202f: l’application se ferme pour l’installer.');
    expect(closing).toBe(!failed);
  });

  it('waits for the last event when the call breaks off before it arrives', async () => {
    const core = installFakeCore({
      'plugin:updater|check': () => offer,
      'plugin:updater|download_and_install': () => {
        core.emit('updater://download', { event: 'Started', data: { contentLength: 10 } });
        setTimeout(() => core.emit('updater://download', { event: 'Finished' }), 50);
        throw new TypeError('Failed to fetch');
      },
    });
    setAutoUpdateEnabled(true);
    await checkForUpdates('menu');
    expect(toastFn.error).not.toHaveBeenCalled();
    expect(toastFn.info).toHaveBeenLastCalledWith(
      'Version 0.3.3 téléchargée\u202f: l’application se ferme pour l’installer.',
      expect.anything(),
    );
  });

  it('is unavailable outside the application', async () => {
    setTransport(null);
    setAutoUpdateEnabled(true);
    await checkForUpdates('menu');
    expect(toastFn).toHaveBeenCalledWith('Mises à jour indisponibles hors application de bureau.');
  });
});
