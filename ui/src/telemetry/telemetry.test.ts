import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '@/api/transport';
import { BUILD_ID } from '@/app/buildConfig';
import { installFakeCore } from '@/test/fakeCore';
import { ANALYTICS_SETTINGS, installFakeNetwork, storeConsent, TELEMETRY_SETTINGS, type FakeNetwork } from '@/test/network';
import {
  analyticsFlagsStore,
  installationIdentifier,
  INSTALLATION_ID_STORAGE_KEY,
  captureEvent,
  showFirstActiveSurvey,
  startProductAnalytics,
  stopProductAnalytics,
  surveyStore,
  isProductAnalyticsRunning,
} from './analytics';
import { analyticsSettings, errorTelemetrySettings } from './config';
import { addBreadcrumb, captureException, captureMessage, isErrorTelemetryRunning, parseIngestAddress, parseStackFrames, startErrorTelemetry } from './errorTelemetry';
import { detectOs, isSensitiveKey } from './scrub';

// A name planted in every place a report or an event could carry a text.
const PLANTED = 'Dupont-Marchal';

let net: FakeNetwork;

beforeEach(() => {
  net = installFakeNetwork();
  installFakeCore({ 'plugin:app|version': () => '0.3.2' });
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

afterEach(() => {
  startErrorTelemetry(false, TELEMETRY_SETTINGS);
  stopProductAnalytics();
  setTransport(undefined);
  vi.unstubAllGlobals();
  window.localStorage.clear();
});

const STORE_PATH = '/api/42/store/';
const reports = () => net.bodies(STORE_PATH);

describe('the sensitive member test and the system name', () => {
  it.each([
    ['patient_id', true],
    ['sessionNote', true],
    ['billing_total', true],
    ['Notes', true],
    ['transcriptText', true],
    ['notebook', false],
    ['area', false],
    ['selectedCount', false],
  ])('%s is sensitive: %s', (key, sensitive) => {
    expect(isSensitiveKey(key)).toBe(sensitive);
  });

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['Something else', 'unknown'],
  ])('%s runs on %s', (agent, os) => {
    expect(detectOs(agent)).toBe(os);
  });
});

describe('build settings', () => {
  it.each([
    [{ MODE: 'production', VITE_TELEMETRY_DSN_PROD: 'https://k@a.example/1', VITE_TELEMETRY_DSN_DEV: 'https://k@b.example/2' }, 'production', 'https://k@a.example/1', true],
    [{ MODE: 'development', VITE_TELEMETRY_DSN_PROD: 'https://k@a.example/1', VITE_TELEMETRY_DSN_DEV: 'https://k@b.example/2' }, 'development', 'https://k@b.example/2', true],
    [{ MODE: 'development', VITE_TELEMETRY_ENV: 'production', VITE_TELEMETRY_DSN_PROD: 'https://k@a.example/1' }, 'production', 'https://k@a.example/1', true],
    [{ MODE: 'production', VITE_TELEMETRY_ENABLED: 'yes' }, 'production', '', false],
    [{}, 'development', '', true],
  ])('%j gives %s, %s, enabled %s', (env, environment, dsn, enabled) => {
    expect(errorTelemetrySettings(env)).toMatchObject({ environment, dsn, enabled, release: BUILD_ID });
  });

  it('the analytics settings fall back on the telemetry environment and the service host', () => {
    expect(analyticsSettings({ MODE: 'production', VITE_ANALYTICS_RELEASE: 'r1' })).toEqual({
      enabled: true,
      environment: 'production',
      release: 'r1',
      apiHost: 'https://analytics.tolvarin.app',
      projectKey: '',
    });
  });

  it.each([
    ['https://abc@telemetry.example.com/7', 'https://telemetry.example.com/api/7/store/', 'abc'],
    ['http://abc@127.0.0.1:40123/42', 'http://127.0.0.1:40123/api/42/store/', 'abc'],
    ['http://abc@telemetry.example.com/7', null, null],
    ['https://telemetry.example.com/7', null, null],
    ['https://abc@telemetry.example.com/', null, null],
    ['not an address', null, null],
  ])('ingest address %s', (dsn, storeUrl, key) => {
    const parsed = parseIngestAddress(dsn);
    expect(parsed ? parsed.storeUrl : null).toBe(storeUrl);
    expect(parsed ? parsed.publicKey : null).toBe(key);
  });
});

describe('error telemetry', () => {
  it('sends nothing before the practitioner consents, nor after a refusal', () => {
    for (const choice of [null, 'denied'] as const) {
      storeConsent(choice);
      startErrorTelemetry(true, TELEMETRY_SETTINGS);
      expect(isErrorTelemetryRunning()).toBe(true);
      captureException(new Error('boom'), { tags: { area: 'support' } });
      captureMessage('db.unlock.failure', { level: 'error' });
      window.dispatchEvent(new ErrorEvent('error', { error: new Error('uncaught') }));
    }
    expect(net.requests).toEqual([]);
  });

  it('after consent a report carries its tags and level, in the ingest wire form', async () => {
    storeConsent('granted');
    startErrorTelemetry(true, TELEMETRY_SETTINGS);
    await vi.waitFor(() => {
      captureMessage('probe');
      expect(reports().at(-1)?.tags).toMatchObject({ app_version: '0.3.2' });
    });
    captureException(new TypeError('cannot read x'), {
      tags: { area: 'support', command: 'export_diagnostics_bundle' },
      extra: { rawError: 'disk full', count: 3, locked: false, command: 'export_diagnostics_bundle' },
    });
    const sent = net.to(STORE_PATH).at(-1)!;
    expect(sent.method).toBe('POST');
    expect(sent.url).toBe('http://127.0.0.1:40123/api/42/store/');
    expect(sent.headers['x-telemetry-key']).toBe('0123456789abcdef0123456789abcdef');
    expect(sent.headers['content-type']).toBe('application/json');
    const report = JSON.parse(sent.body) as Record<string, unknown>;
    expect(report).toMatchObject({
      platform: 'javascript',
      level: 'error',
      logger: 'ui',
      message: 'TypeError',
      release: 'v0.3.2',
      environment: 'development',
      tags: { app_version: '0.3.2', os: expect.any(String), environment: 'development', source: 'ui', area: 'support', command: 'export_diagnostics_bundle' },
      extra: { rawError: '[Filtered]', count: 3, locked: false, command: 'export_diagnostics_bundle' },
      exception: { type: 'TypeError', value: '[Filtered]' },
    });
    expect(report.event_id).toMatch(/^[0-9a-f]{32}$/);
    expect(report).not.toHaveProperty('user');
    expect(report).not.toHaveProperty('request');
  });

  it('a planted patient name never leaves, wherever it was put', () => {
    storeConsent('granted');
    startErrorTelemetry(true, TELEMETRY_SETTINGS);
    addBreadcrumb({ category: 'ui.click', message: 'button clicked', data: { label: PLANTED } });
    addBreadcrumb({ category: 'navigation', message: `/patients/${PLANTED}` });
    const failure = new Error(`Patient ${PLANTED} introuvable`);
    captureException(failure, {
      tags: { area: 'unlock', detail: `Séance de ${PLANTED}` },
      extra: {
        errorMessage: `invalid master password for ${PLANTED}`,
        rawError: PLANTED,
        patientName: PLANTED,
        nested: { list: [PLANTED, { billing_total: 12, label: PLANTED }] },
      },
    });
    captureMessage('db.unlock.failure', { level: 'warning', extra: { flow: 'unlock', errorMessage: `${PLANTED} : mot de passe` } });
    expect(reports()).toHaveLength(2);
    expect(net.everything()).not.toContain('Dupont');
    const [exception, message] = reports() as [Record<string, any>, Record<string, any>];
    expect(exception.extra).toMatchObject({
      errorMessage: '[Filtered]',
      patientName: '[Filtered]',
      rawError: '[Filtered]',
      nested: { list: ['[Filtered]', { billing_total: '[Filtered]', label: '[Filtered]' }] },
    });
    expect(exception.tags.detail).toBe('[Filtered]');
    expect(exception.breadcrumbs).toEqual([expect.objectContaining({ category: 'ui.click', message: 'button clicked' })]);
    expect(exception.breadcrumbs[0]).not.toHaveProperty('data');
    expect(message.extra).toEqual({ flow: 'unlock', errorMessage: '[Filtered]' });
  });

  it('keeps the component names of a component stack and the frames of an error', () => {
    storeConsent('granted');
    startErrorTelemetry(true, TELEMETRY_SETTINGS);
    captureException(new Error('x'), {
      extra: { componentStack: '\n    at Broken (http://127.0.0.1:5173/src/Broken.tsx:3:9)\n    at ScreenErrorBoundary (http://127.0.0.1:5173/src/app/x.tsx:1:1)' },
    });
    expect(reports()[0]!.extra).toEqual({ componentStack: ['Broken', 'ScreenErrorBoundary'] });
    expect(
      parseStackFrames('Error: secret text\n    at render (http://127.0.0.1:1420/assets/index.js?token=abc:10:20)\n    at http://127.0.0.1:1420/assets/vendor.js:1:2\nfn@tolvarin://localhost/assets/index.js:5:6'),
    ).toEqual([
      { function: 'render', filename: '/assets/index.js', lineno: 10, colno: 20 },
      { filename: '/assets/vendor.js', lineno: 1, colno: 2 },
      { function: 'fn', filename: '/assets/index.js', lineno: 5, colno: 6 },
    ]);
  });

  it('keeps at most 100 breadcrumbs in development and 10 in production', () => {
    storeConsent('granted');
    for (const [environment, limit] of [['development', 100], ['production', 10]] as const) {
      startErrorTelemetry(true, { ...TELEMETRY_SETTINGS, environment });
      for (let i = 0; i < 120; i += 1) addBreadcrumb({ category: 'ui.click', message: `click ${i}` });
      captureMessage('probe');
      const crumbs = reports().at(-1)!.breadcrumbs as { message: string }[];
      expect(crumbs).toHaveLength(limit);
      expect(crumbs.at(-1)!.message).toBe('click 119');
      startErrorTelemetry(false, TELEMETRY_SETTINGS);
    }
  });

  it('stops when the page goes offline and starts again online; a disabled build or no address never starts', () => {
    storeConsent('granted');
    startErrorTelemetry(true, TELEMETRY_SETTINGS);
    startErrorTelemetry(false, TELEMETRY_SETTINGS);
    expect(isErrorTelemetryRunning()).toBe(false);
    captureMessage('offline');
    startErrorTelemetry(true, TELEMETRY_SETTINGS);
    captureMessage('online');
    expect(reports().map((r) => r.message)).toEqual(['online']);
    startErrorTelemetry(false, TELEMETRY_SETTINGS);
    startErrorTelemetry(true, { ...TELEMETRY_SETTINGS, enabled: false });
    expect(isErrorTelemetryRunning()).toBe(false);
    startErrorTelemetry(true, { ...TELEMETRY_SETTINGS, dsn: '' });
    expect(isErrorTelemetryRunning()).toBe(false);
  });
});

describe('product analytics', () => {
  it('does not start and sends nothing without consent', async () => {
    for (const choice of [null, 'denied'] as const) {
      storeConsent(choice);
      expect(await startProductAnalytics(ANALYTICS_SETTINGS, true)).toBe(false);
      captureEvent('app_opened', { area: 'home' });
    }
    expect(net.requests).toEqual([]);
  });

  it.each([
    ['offline', ANALYTICS_SETTINGS, false],
    ['without a project key', { ...ANALYTICS_SETTINGS, projectKey: '' }, true],
    ['disabled by the build', { ...ANALYTICS_SETTINGS, enabled: false }, true],
    ['towards a plain-http host elsewhere', { ...ANALYTICS_SETTINGS, apiHost: 'http://analytics.example.com' }, true],
  ])('stays stopped %s', async (_case, settings, online) => {
    storeConsent('granted');
    expect(await startProductAnalytics(settings, online)).toBe(false);
    expect(net.requests).toEqual([]);
  });

  it('identifies the installation, then sends events with their registered properties, scrubbed', async () => {
    storeConsent('granted');
    expect(await startProductAnalytics(ANALYTICS_SETTINGS, true)).toBe(true);
    const installation = window.localStorage.getItem(INSTALLATION_ID_STORAGE_KEY)!;
    expect(installation).toMatch(/^[0-9a-z]+-[0-9a-z]{10}$/);
    const [identify] = net.bodies('/capture/');
    expect(identify).toMatchObject({
      api_key: ANALYTICS_SETTINGS.projectKey,
      event: '$identify',
      distinct_id: `tolvarin-desktop:${installation}:development`,
      properties: { $set: { app_name: 'tolvarin-desktop', app_version: '0.3.2', environment: 'development', source: 'ui' } },
    });
    captureEvent('sessions_selection_scope_changed', {
      area: 'sessions_list',
      scope: 'all_matching',
      selectedCount: 12,
      excludedCount: 0,
      patient_id: 4,
      sessionNote: 'x',
      billing_total: 120,
      notebook: 3,
      Notes: 'y',
      searchText: PLANTED,
      area2: `${PLANTED} et co`,
    });
    const event = net.bodies('/capture/').at(-1)!;
    expect(event.event).toBe('sessions_selection_scope_changed');
    expect(event.properties).toEqual({
      area: 'sessions_list',
      scope: 'all_matching',
      selectedCount: 12,
      excludedCount: 0,
      patient_id: '[Filtered]',
      sessionNote: '[Filtered]',
      billing_total: '[Filtered]',
      notebook: 3,
      Notes: '[Filtered]',
      searchText: '[Filtered]',
      area2: '[Filtered]',
      release: 'v0.3.2',
      environment: 'development',
      source: 'ui',
    });
    expect(net.everything()).not.toContain('Dupont');
  });

  it('a stop forgets the identity; a later start identifies again with the same installation', async () => {
    storeConsent('granted');
    await startProductAnalytics(ANALYTICS_SETTINGS, true);
    stopProductAnalytics();
    expect(isProductAnalyticsRunning()).toBe(false);
    captureEvent('app_opened', { area: 'home' });
    await startProductAnalytics(ANALYTICS_SETTINGS, true);
    const sent = net.bodies('/capture/');
    expect(sent.map((b) => b.event)).toEqual(['$identify', '$identify']);
    expect(sent[0]!.distinct_id).toBe(sent[1]!.distinct_id);
  });

  it('events captured while it starts are dropped, and a stop during the start wins', async () => {
    storeConsent('granted');
    const starting = startProductAnalytics(ANALYTICS_SETTINGS, true);
    captureEvent('app_opened', { area: 'home' });
    stopProductAnalytics();
    expect(await starting).toBe(false);
    expect(isProductAnalyticsRunning()).toBe(false);
    expect(net.requests).toEqual([]);
  });

  it('a withdrawn consent silences a running client at once', async () => {
    storeConsent('granted');
    await startProductAnalytics(ANALYTICS_SETTINGS, true);
    storeConsent('denied');
    captureEvent('app_opened', { area: 'home' });
    expect(net.bodies('/capture/').map((b) => b.event)).toEqual(['$identify']);
  });

  it('reads the feature flags of the installation', async () => {
    net.answer('/flags/', { featureFlags: { 'exp.onboarding-flow': 'guided', 'ui.new-layout': true, other: 3 } });
    storeConsent('granted');
    await startProductAnalytics(ANALYTICS_SETTINGS, true);
    await vi.waitFor(() => expect(analyticsFlagsStore.getState().flags).toEqual({ 'exp.onboarding-flow': 'guided', 'ui.new-layout': true }));
    expect(net.bodies('/flags/')[0]).toEqual({ api_key: ANALYTICS_SETTINGS.projectKey, distinct_id: expect.stringMatching(/^tolvarin-desktop:/) });
    stopProductAnalytics();
    expect(analyticsFlagsStore.getState().flags).toBeNull();
  });

  it('shows the first survey that has an identifier and a question answered by choosing', async () => {
    net.answer('/api/surveys/', {
      surveys: [
        { name: 'No id', questions: [{ type: 'rating', question: 'Q?' }] },
        { id: 'typed', name: 'Typed only', questions: [{ type: 'open', question: 'Tell us' }] },
        { id: 'ended', name: 'Ended', end_date: '2025-01-01', questions: [{ type: 'rating', question: 'Q?' }] },
        { id: 's-1', name: 'Satisfaction', questions: [{ type: 'open', question: 'Why?' }, { type: 'rating', question: 'How satisfied?', scale: 5 }] },
      ],
    });
    expect(await showFirstActiveSurvey()).toBe(false);
    storeConsent('granted');
    await startProductAnalytics(ANALYTICS_SETTINGS, true);
    expect(await showFirstActiveSurvey()).toBe(true);
    expect(net.to('/api/surveys/')[0]!.url).toContain(`token=${ANALYTICS_SETTINGS.projectKey}`);
    expect(surveyStore.getState().survey).toEqual({
      id: 's-1',
      name: 'Satisfaction',
      questions: [{ type: 'rating', question: 'How satisfied?', scale: 5 }],
    });
  });

  it('keeps the installation identifier for good', () => {
    const first = installationIdentifier();
    expect(installationIdentifier()).toBe(first);
  });
});
