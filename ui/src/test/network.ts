import { vi } from 'vitest';
import type { AnalyticsSettings, ErrorTelemetrySettings } from '@/telemetry/config';
import { CONSENT_STORAGE_KEY, telemetryConsentStore, type ConsentChoice } from '@/telemetry/consent';

// Test helpers: a recording stand-in for the network and build settings that
// point the two clients at it.

export interface SentRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string;
}

export interface FakeNetwork {
  requests: SentRequest[];
  to(path: string): SentRequest[];
  bodies(path: string): Record<string, unknown>[];
  // Everything that left the page, as one text.
  everything(): string;
  // Answers requests whose address contains `fragment` with `body`.
  answer(fragment: string, body: unknown): void;
}

export function installFakeNetwork(): FakeNetwork {
  const requests: SentRequest[] = [];
  const answers: [string, unknown][] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const url = String(input instanceof Request ? input.url : input);
      const headers: Record<string, string> = {};
      new Headers(init.headers).forEach((value, name) => {
        headers[name.toLowerCase()] = value;
      });
      requests.push({ url, method: init.method ?? 'GET', headers, body: typeof init.body === 'string' ? init.body : '' });
      const found = answers.find(([fragment]) => url.includes(fragment));
      return new Response(JSON.stringify(found ? found[1] : { status: 1 }), { status: 200, headers: { 'Content-Type': 'application/json' } });
    }),
  );
  const to = (path: string) => requests.filter((r) => new URL(r.url).pathname === path);
  return {
    requests,
    to,
    bodies: (path) => to(path).map((r) => JSON.parse(r.body) as Record<string, unknown>),
    everything: () => requests.map((r) => `${r.url}\n${JSON.stringify(r.headers)}\n${r.body}`).join('\n'),
    answer: (fragment, body) => answers.push([fragment, body]),
  };
}

export const TELEMETRY_SETTINGS: ErrorTelemetrySettings = {
  enabled: true,
  environment: 'development',
  release: 'v0.3.2',
  dsn: 'http://0123456789abcdef0123456789abcdef@127.0.0.1:40123/42',
};

export const ANALYTICS_SETTINGS: AnalyticsSettings = {
  enabled: true,
  environment: 'development',
  release: 'v0.3.2',
  apiHost: 'http://127.0.0.1:40124',
  projectKey: 'phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH',
};

export function storeConsent(choice: ConsentChoice | null): void {
  if (choice) window.localStorage.setItem(CONSENT_STORAGE_KEY, choice);
  else window.localStorage.removeItem(CONSENT_STORAGE_KEY);
  telemetryConsentStore.getState().refresh();
}
