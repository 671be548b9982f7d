import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, refusal } from '@/test/fakeCore';
import { CommandError, errorMessageOf, invokeCommand, invokeRaw, isVariant, parseNumericId, toCommandError } from './client';
import { patientsApi } from './patients';
import { sessionsApi } from './sessions';
import { setTransport, readPageToken, listen } from './transport';

afterEach(() => setTransport(undefined));

describe('errorMessageOf', () => {
  it.each([
    ['a plain text', 'Cannot reset while database is unlocked', 'Cannot reset while database is unlocked'],
    ['an empty text', '', 'Unknown error'],
    ['a whole validation sentence', { ValidationError: 'date_start is required' }, 'sessions.error.date_required'],
    ['the last sentence of the table', { ValidationError: 'a tariff with the same label and amount already exists' }, 'tariffs.form.error.duplicate'],
    ['a tagged validation sentence', { ValidationError: '[date_start] date_start is required' }, '[date_start] date_start is required'],
    ['an empty validation text', { ValidationError: '' }, ''],
    ['a validation text named like an object member', { ValidationError: 'constructor' }, 'constructor'],
    ['NotFound with a text', { NotFound: 'Resource not found' }, 'error.not_found'],
    ['NotFound with null', { NotFound: null }, 'error.not_found'],
    ['Internal with a text', { Internal: '[get_app_setting] join failed' }, '[get_app_setting] join failed'],
    ['Internal with an empty text', { Internal: '' }, 'Unknown error'],
    ['Unauthorized', { Unauthorized: '[require_unlocked_database] unauthorized' }, '[require_unlocked_database] unauthorized'],
    ['the first non-empty text member', { a: 3, b: '', c: 'third', d: 'fourth' }, 'third'],
    ['a non-text validation member falls through', { ValidationError: 12, Io: 'io error: disk full' }, 'io error: disk full'],
    ['null', null, 'Unknown error'],
    ['a number', 42, 'Unknown error'],
    ['undefined', undefined, 'Unknown error'],
    ['an object without a usable member', { Database: 7 }, 'Unknown error'],
  ])('%s', (_label, refusalValue, expected) => {
    expect(errorMessageOf(refusalValue)).toBe(expected);
  });
});

describe('toCommandError', () => {
  it('keeps the message of a platform error and keeps the error as raw', () => {
    const cause = new TypeError('Failed to fetch');
    const error = toCommandError(cause);
    expect(error).toBeInstanceOf(CommandError);
    expect(error).toBeInstanceOf(Error);
    expect(error.name).toBe('CommandError');
    expect(error.message).toBe('Failed to fetch');
    expect(error.raw).toBe(cause);
  });

  it('keeps the refusal object as raw so a screen can test its variant', () => {
    const raw = { Unauthorized: '[require_unlocked_database] unauthorized' };
    const error = toCommandError(raw);
    expect(error.raw).toBe(raw);
    expect('Unauthorized' in (error.raw as object)).toBe(true);
    expect(isVariant(error, 'Unauthorized')).toBe(true);
    expect(isVariant(error, 'NotFound')).toBe(false);
  });
});

describe('invokeCommand and invokeRaw', () => {
  it('sends the arguments and resolves with the result', async () => {
    const core = installFakeCore({ get_recovery_status: () => ({ has_recovery_code: false, generated_at: null }) });
    await expect(invokeCommand('get_recovery_status')).resolves.toEqual({ has_recovery_code: false, generated_at: null });
    expect(core.callsOf('get_recovery_status')).toEqual([{}]);
  });

  it('maps a refusal into a CommandError, while invokeRaw passes it unchanged', async () => {
    const raw = { ValidationError: 'tariff must be active' };
    installFakeCore({ update_session: () => { throw refusal(raw); } });
    const mapped = await invokeCommand('update_session', {}).catch((e: unknown) => e);
    expect(mapped).toBeInstanceOf(CommandError);
    expect((mapped as CommandError).message).toBe('sessions.error.tariff_inactive');
    expect((mapped as CommandError).raw).toEqual(raw);
    await expect(invokeRaw('update_session', {})).rejects.toEqual(raw);
  });

  it('refuses every call when the page runs outside the application', async () => {
    setTransport(null);
    await expect(invokeRaw('check_database_state')).rejects.toThrow('the application shell is not available');
    expect(listen('indexing://status', () => {})).toBeTypeOf('function');
  });
});

describe('identifiers', () => {
  it.each([
    ['12', 12],
    ['7abc', 7],
    [' 42', 42],
  ])('parseNumericId(%j) is %d', (text, id) => {
    expect(parseNumericId(text)).toBe(id);
  });

  it('patientsApi.get sends the id as a number', async () => {
    const core = installFakeCore({ get_patient: () => ({}) });
    await patientsApi.get('12');
    expect(core.callsOf('get_patient')).toEqual([{ id: 12 }]);
  });

  it('a bad id throws synchronously before anything is sent', () => {
    const core = installFakeCore({ get_patient: () => ({}) });
    expect(() => patientsApi.get('abc')).toThrow(new TypeError('Invalid numeric id: abc'));
    expect(core.calls).toEqual([]);
  });

  it('bulkUpdateTariff without a tariff sends the ids as numbers and null', async () => {
    const core = installFakeCore({ bulk_update_sessions_tariff: () => 2 });
    await sessionsApi.bulkUpdateTariff(['3', '4']);
    expect(core.callsOf('bulk_update_sessions_tariff')).toEqual([{ sessionIds: [3, 4], tariffId: null }]);
  });
});

describe('the loopback carrier', () => {
  it('reads the token from the injected meta element, else from the address', () => {
    const doc = document.implementation.createHTMLDocument('page');
    expect(readPageToken(doc, 'http://127.0.0.1:5000/?token=from-address')).toBe('from-address');
    const meta = doc.createElement('meta');
    meta.name = 'tolvarin-token';
    meta.content = 'from-meta';
    doc.head.append(meta);
    expect(readPageToken(doc, 'http://127.0.0.1:5000/?token=from-address')).toBe('from-meta');
    expect(readPageToken(document.implementation.createHTMLDocument('x'), 'http://127.0.0.1:5000/')).toBeNull();
  });

  it('posts to /ipc/<command> with the token and unwraps {ok, value}', async () => {
    const meta = document.createElement('meta');
    meta.name = 'tolvarin-token';
    meta.content = 'secret-token';
    document.head.append(meta);
    const answers = [
      { ok: true, value: 'ready' },
      { ok: false, value: 'invalid master password' },
    ];
    const fetchMock = vi.fn(async () => new Response(JSON.stringify(answers.shift()), { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    try {
      setTransport(undefined);
      await expect(invokeRaw('check_database_state')).resolves.toBe('ready');
      await expect(invokeRaw('unlock_database', { password: 'x' })).rejects.toBe('invalid master password');
      const [url, init] = fetchMock.mock.calls[1] as unknown as [string, RequestInit];
      expect(url).toBe(`${window.location.origin}/ipc/unlock_database`);
      expect(init.method).toBe('POST');
      expect((init.headers as Record<string, string>)['X-Tolvarin-Token']).toBe('secret-token');
      expect(JSON.parse(String(init.body))).toEqual({ password: 'x' });
    } finally {
      meta.remove();
      vi.unstubAllGlobals();
    }
  });
});
