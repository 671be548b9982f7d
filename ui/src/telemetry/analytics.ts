import { create } from 'zustand';
import { readAppVersion } from '@/app/useAppVersion';
import { buildAnalyticsSettings, isAllowedServiceUrl, type AnalyticsSettings } from './config';
import { hasConsent } from './consent';
import { detectOs, keepOnlyCodes, scrubSensitive } from './scrub';

// The product-analytics client: a few named usage events, feature flags and
// in-app surveys, exchanged with the analytics service's API host as JSON:
//
//   POST <host>/capture/       {"api_key","event","distinct_id","properties","timestamp","uuid"}
//   POST <host>/flags/?v=2     {"api_key","distinct_id"} -> {"featureFlags":{name: true|false|"variant"}}
//   GET  <host>/api/surveys/?token=<key>                  -> {"surveys":[…]}
//
// It runs only while the practitioner's stored choice is "granted", the page
// is online and the build names a project key, and every event is checked
// against that choice again when it is sent. Properties are sent only as
// numbers, booleans and the code-like texts of the members below (areas,
// scopes, variants, versions); any other text, which could be something the
// practitioner typed, becomes "[Filtered]", and members with a sensitive name
// always do.

export const APP_NAME = 'tolvarin-desktop';
export const INSTALLATION_ID_STORAGE_KEY = 'tolvarin.posthog.installation_id';

const CODE_PROPERTIES: ReadonlySet<string> = new Set([
  'area',
  'source',
  'scope',
  'consent',
  'onboardingVariant',
  'release',
  'environment',
  'app_name',
  'app_version',
  'os',
  'surveyId',
]);

export type FlagValue = boolean | string;

interface FlagsState {
  // null until the flags of the running client are known.
  flags: Record<string, FlagValue> | null;
}

// The feature flags as last received; they feed the `app_opened` event only.
export const analyticsFlagsStore = create<FlagsState>(() => ({ flags: null }));

// One choice question of a survey, as the interface can show it.
export interface SurveyQuestion {
  type: 'rating' | 'single_choice' | 'multiple_choice';
  question: string;
  description?: string;
  scale?: number;
  lowerBoundLabel?: string;
  upperBoundLabel?: string;
  choices?: string[];
}

export interface Survey {
  id: string;
  name: string;
  questions: SurveyQuestion[];
}

// The survey being shown, if any.
export const surveyStore = create<{ survey: Survey | null }>(() => ({ survey: null }));

interface RunningClient {
  settings: AnalyticsSettings;
  host: string;
  distinctId: string;
  registered: Record<string, string>;
}

let running: RunningClient | null = null;
let starting: Promise<boolean> | null = null;
// Advanced by every stop, so that a start still reading the version when the
// client was stopped does not bring it back.
let generation = 0;

export function isProductAnalyticsRunning(): boolean {
  return running !== null;
}

function randomBase36(length: number): string {
  const bytes = new Uint8Array(length);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => (b % 36).toString(36)).join('');
}

// The installation's identifier, created on first need and kept for good.
export function installationIdentifier(): string {
  try {
    const stored = window.localStorage.getItem(INSTALLATION_ID_STORAGE_KEY);
    if (stored) return stored;
  } catch {
    // Storage refused: a fresh identifier for this page's life.
  }
  const created = `${Date.now().toString(36)}-${randomBase36(10)}`;
  try {
    window.localStorage.setItem(INSTALLATION_ID_STORAGE_KEY, created);
  } catch {
    // Kept for this page only.
  }
  return created;
}

function randomUuid(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function apiHost(settings: AnalyticsSettings): string | null {
  try {
    const url = new URL(settings.apiHost);
    if (!isAllowedServiceUrl(url)) return null;
    return url.origin + url.pathname.replace(/\/+$/, '');
  } catch {
    return null;
  }
}

function cleanProperties(properties: Record<string, unknown>): Record<string, unknown> {
  return keepOnlyCodes(scrubSensitive(properties), CODE_PROPERTIES) as Record<string, unknown>;
}

function post(url: string, body: unknown): Promise<Response> {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'omit',
    keepalive: true,
  });
}

function sendEvent(client: RunningClient, event: string, properties: Record<string, unknown>): void {
  const body = {
    api_key: client.settings.projectKey,
    event,
    distinct_id: client.distinctId,
    // The properties of the event win over the registered ones (a `source` of
    // "menu" or "dialog" over "ui").
    properties: cleanProperties({ ...client.registered, ...properties }),
    timestamp: new Date().toISOString(),
    uuid: randomUuid(),
  };
  post(`${client.host}/capture/`, body).catch(() => {
    // An event that cannot be delivered is dropped.
  });
}

function readFlags(value: unknown): Record<string, FlagValue> {
  const flags: Record<string, FlagValue> = {};
  const given = (value as { featureFlags?: unknown } | null)?.featureFlags;
  if (given && typeof given === 'object') {
    for (const [name, flag] of Object.entries(given as Record<string, unknown>)) {
      if (typeof flag === 'boolean' || typeof flag === 'string') flags[name] = flag;
    }
  }
  return flags;
}

async function loadFlags(client: RunningClient): Promise<void> {
  let flags: Record<string, FlagValue> = {};
  try {
    const response = await post(`${client.host}/flags/?v=2`, { api_key: client.settings.projectKey, distinct_id: client.distinctId });
    if (response.ok) flags = readFlags(await response.json());
  } catch {
    // Unknown flags count as off.
  }
  if (running === client) analyticsFlagsStore.setState({ flags });
}

// Resets the client (it forgets the identity and the flags) when it runs.
export function stopProductAnalytics(): void {
  generation += 1;
  starting = null;
  if (!running) return;
  running = null;
  analyticsFlagsStore.setState({ flags: null });
  surveyStore.setState({ survey: null });
}

// Starts the client when the stored choice is "granted", the build enables
// it, names a project key and an allowed host, and the page is online;
// otherwise stops it. Resolves with whether it runs afterwards. Repeated
// calls while it starts or runs join that start.
export function startProductAnalytics(
  settings: AnalyticsSettings = buildAnalyticsSettings(),
  online: boolean = navigator.onLine,
  appName: string = APP_NAME,
): Promise<boolean> {
  const host = apiHost(settings);
  if (!hasConsent() || !settings.enabled || !online || !settings.projectKey || !host) {
    stopProductAnalytics();
    return Promise.resolve(false);
  }
  if (running) return Promise.resolve(true);
  if (starting) return starting;
  const ticket = generation;
  const attempt = (async () => {
    const appVersion = await readAppVersion();
    if (ticket !== generation || !hasConsent()) return false;
    const distinctId = `${appName}:${installationIdentifier()}:${settings.environment}`;
    const client: RunningClient = {
      settings,
      host,
      distinctId,
      registered: { release: settings.release, environment: settings.environment, source: 'ui' },
    };
    running = client;
    starting = null;
    sendEvent(client, '$identify', {
      $set: { app_name: appName, app_version: appVersion, environment: settings.environment, os: detectOs(navigator.userAgent), source: 'ui' },
    });
    void loadFlags(client);
    return true;
  })();
  starting = attempt;
  return attempt;
}

// Sends one usage event when the client runs and the stored choice is
// "granted"; otherwise does nothing (also while the client is starting).
export function captureEvent(name: string, properties: Record<string, unknown> = {}): void {
  if (!running || !hasConsent()) return;
  sendEvent(running, name, properties);
}

// The flag values that `app_opened` reports.
export function onboardingVariant(flags: Record<string, FlagValue> | null): string {
  const value = flags?.['exp.onboarding-flow'];
  return typeof value === 'string' && value !== '' ? value : 'control';
}

export function newUiEnabled(flags: Record<string, FlagValue> | null): boolean {
  const value = flags?.['ui.new-layout'];
  return value === true || (typeof value === 'string' && value !== '' && value !== 'false');
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value.trim() !== '' ? value : undefined;
}

// A question the interface can show: ratings and choices. Open questions,
// whose answer would be a text typed by the practitioner, are never shown.
function readQuestion(value: unknown): SurveyQuestion | null {
  if (!value || typeof value !== 'object') return null;
  const q = value as Record<string, unknown>;
  const question = text(q.question);
  if (!question) return null;
  const common = { question, description: text(q.description) };
  if (q.type === 'rating') {
    const scale = typeof q.scale === 'number' && [3, 5, 7, 10].includes(q.scale) ? q.scale : 5;
    return { type: 'rating', ...common, scale, lowerBoundLabel: text(q.lowerBoundLabel), upperBoundLabel: text(q.upperBoundLabel) };
  }
  if (q.type === 'single_choice' || q.type === 'multiple_choice') {
    const choices = Array.isArray(q.choices) ? q.choices.filter((c): c is string => typeof c === 'string' && c.trim() !== '') : [];
    return choices.length > 0 ? { type: q.type, ...common, choices } : null;
  }
  return null;
}

// A survey that applies now (not ended), has an identifier and at least one
// question the interface can show.
function readSurvey(value: unknown): Survey | null {
  if (!value || typeof value !== 'object') return null;
  const s = value as Record<string, unknown>;
  const id = typeof s.id === 'number' ? String(s.id) : text(s.id);
  if (!id || text(s.end_date)) return null;
  const questions = (Array.isArray(s.questions) ? s.questions : []).map(readQuestion).filter((q): q is SurveyQuestion => q !== null);
  if (questions.length === 0) return null;
  return { id, name: text(s.name) ?? '', questions };
}

// Asks the service for the surveys that match this installation now and
// shows the first one; resolves with whether one is shown.
export async function showFirstActiveSurvey(): Promise<boolean> {
  const client = running;
  if (!client) return false;
  try {
    const response = await fetch(`${client.host}/api/surveys/?token=${encodeURIComponent(client.settings.projectKey)}`, {
      credentials: 'omit',
    });
    if (!response.ok) return false;
    const answer = scrubSensitive((await response.json()) as unknown);
    const list = (answer as { surveys?: unknown } | null)?.surveys;
    if (!Array.isArray(list) || running !== client) return false;
    for (const entry of list) {
      const survey = readSurvey(entry);
      if (survey) {
        surveyStore.setState({ survey });
        return true;
      }
    }
  } catch {
    // No survey this time.
  }
  return false;
}

// Answers of the shown survey: the rating chosen or the positions of the
// choices, never a text.
export function answerSurvey(survey: Survey, responses: (number | number[] | null)[]): void {
  captureEvent('survey sent', { surveyId: survey.id, responses });
  surveyStore.setState({ survey: null });
}

export function dismissSurvey(survey: Survey): void {
  captureEvent('survey dismissed', { surveyId: survey.id });
  surveyStore.setState({ survey: null });
}
