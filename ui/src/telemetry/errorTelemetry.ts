import { readAppVersion } from '@/app/useAppVersion';
import { buildErrorTelemetrySettings, isAllowedServiceUrl, type ErrorTelemetrySettings } from './config';
import { hasConsent } from './consent';
import { detectOs, FILTERED, isCodeLike, keepOnlyCodes, scrubBreadcrumb, scrubSensitive } from './scrub';

// The interface's error-telemetry client. It sends one report per request,
// in the same form as the core's client:
//
//   POST <scheme>://<host>[:<port>]/api/<project>/store/
//   Content-Type: application/json
//   X-Telemetry-Key: <public key of the ingest address>
//
// with the report's compact JSON as the body (event_id, timestamp, platform
// "javascript", level, logger "ui", message, release, environment, tags,
// breadcrumbs, extra and, for an error, exception {type, value, frames}).
// The ingest address is <scheme>://<public key>@<host>[:<port>]/<project>;
// only https is accepted, except plain http towards this machine.
//
// Nothing leaves without the practitioner's consent: a report captured while
// the stored choice is not "granted" is dropped on the spot (the core's
// client holds its events to the same rule). What a report may carry:
//   - message: the fixed text or name given by the code (never built from data);
//   - exception: the error's type when it has the shape of a code, and its
//     stack frames (function names and script paths); its message always
//     becomes "[Filtered]";
//   - tags: values with the shape of a code, else "[Filtered]";
//   - extra: numbers and booleans as they are; texts only for the members
//     below and only when they have the shape of a code; every other text
//     becomes "[Filtered]" (an error text shown on screen can quote a
//     patient's name); members with a sensitive name are "[Filtered]";
//   - breadcrumbs: the category and fixed message of recent events, without
//     their data, and none that mentions a patient, a note, billing or a
//     transcript;
//   - never `user` or `request`.

export type TelemetryLevel = 'fatal' | 'error' | 'warning' | 'info' | 'debug';

export interface TelemetryContext {
  level?: TelemetryLevel;
  tags?: Record<string, string>;
  extra?: Record<string, unknown>;
}

export interface Breadcrumb {
  category?: string;
  message?: string;
  level?: 'info' | 'warning' | 'error';
  type?: string;
  data?: Record<string, unknown>;
}

interface StoredBreadcrumb extends Omit<Breadcrumb, 'data'> {
  timestamp: string;
}

interface StackFrame {
  function?: string;
  filename?: string;
  lineno?: number;
  colno?: number;
}

export interface TelemetryReport {
  event_id: string;
  timestamp: string;
  platform: 'javascript';
  level: TelemetryLevel;
  logger: 'ui';
  message: string;
  release: string;
  environment: string;
  tags: Record<string, string>;
  breadcrumbs: StoredBreadcrumb[];
  extra: Record<string, unknown>;
  exception?: { type: string; value: string; frames: StackFrame[] };
  user?: unknown;
  request?: unknown;
}

// Extra members whose texts are codes written in the program.
const CODE_MEMBERS: ReadonlySet<string> = new Set([
  'operation',
  'field',
  'resource',
  'command',
  'exception_type',
  'flow',
  'componentStack',
]);

// Reports being sent at once; more are dropped rather than queued, so that
// a failure repeating in a loop cannot flood the page or the service.
const MAX_IN_FLIGHT = 8;

export interface IngestAddress {
  storeUrl: string;
  publicKey: string;
}

// The store address and key of an ingest address; null when the text is not
// a usable one.
export function parseIngestAddress(dsn: string): IngestAddress | null {
  let url: URL;
  try {
    url = new URL(dsn);
  } catch {
    return null;
  }
  if (!isAllowedServiceUrl(url)) return null;
  const publicKey = decodeURIComponent(url.username);
  const project = url.pathname.replace(/^\/+/, '').replace(/\/+$/, '');
  if (!publicKey || !/^[A-Za-z0-9_-]+$/.test(project)) return null;
  return { storeUrl: `${url.protocol}//${url.host}/api/${project}/store/`, publicKey };
}

interface RunningClient {
  address: IngestAddress;
  settings: ErrorTelemetrySettings;
  debug: boolean;
  maxBreadcrumbs: number;
  tags: Record<string, string>;
  breadcrumbs: StoredBreadcrumb[];
  inFlight: number;
  detach: () => void;
}

let client: RunningClient | null = null;

export function isErrorTelemetryRunning(): boolean {
  return client !== null;
}

function stopClient(): void {
  if (!client) return;
  client.detach();
  // Reports already handed to the network finish on their own; nothing waits.
  client = null;
}

// Starts or stops the client: it runs while the build enables it, names an
// ingest address for its environment and the page is online. Repeated calls
// with the same state change nothing.
export function startErrorTelemetry(online: boolean, settings: ErrorTelemetrySettings = buildErrorTelemetrySettings()): void {
  const wanted = settings.enabled && online;
  const address = wanted && settings.dsn ? parseIngestAddress(settings.dsn) : null;
  if (!address) {
    stopClient();
    return;
  }
  if (client) return;
  const production = settings.environment === 'production';
  const onError = (event: ErrorEvent) => captureException(event.error ?? new Error('uncaught error'), { level: 'fatal' });
  const onRejection = (event: PromiseRejectionEvent) => captureException(event.reason, { level: 'error' });
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  const started: RunningClient = {
    address,
    settings,
    debug: !production,
    maxBreadcrumbs: production ? 10 : 100,
    tags: {},
    breadcrumbs: [],
    inFlight: 0,
    detach: () => {
      window.removeEventListener('error', onError);
      window.removeEventListener('unhandledrejection', onRejection);
    },
  };
  client = started;
  const setTags = (appVersion: string) => {
    started.tags = {
      app_version: appVersion,
      os: detectOs(navigator.userAgent),
      environment: settings.environment,
      source: 'ui',
    };
  };
  setTags('0.0.0');
  void readAppVersion().then(setTags);
}

// Keeps a breadcrumb for the reports that follow (fixed messages only: the
// breadcrumb filter drops those about patients, notes, billing or
// transcripts, and removes the data of the others).
export function addBreadcrumb(crumb: Breadcrumb): void {
  if (!client) return;
  const kept = scrubBreadcrumb(crumb);
  if (!kept) return;
  client.breadcrumbs.push({ ...kept, timestamp: new Date().toISOString() });
  if (client.breadcrumbs.length > client.maxBreadcrumbs) client.breadcrumbs.splice(0, client.breadcrumbs.length - client.maxBreadcrumbs);
}

function randomEventId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The script path of a stack location, without the page's origin, query or
// fragment.
function scriptPath(location: string): string | undefined {
  try {
    const url = new URL(location);
    return url.pathname;
  } catch {
    return undefined;
  }
}

// Frames of the engines' stack texts ("at fn (url:1:2)", "at url:1:2",
// "fn@url:1:2"); the first line of some engines repeats the message and is
// never read.
export function parseStackFrames(stack: string | undefined): StackFrame[] {
  if (!stack) return [];
  const frames: StackFrame[] = [];
  for (const line of stack.split('\n')) {
    const match =
      /^\s*at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?\s*$/.exec(line) ?? /^\s*([^@\s]*)@(.+?):(\d+):(\d+)\s*$/.exec(line);
    if (!match) continue;
    const [, fn, location, lineno, colno] = match;
    const frame: StackFrame = { lineno: Number(lineno), colno: Number(colno) };
    const name = fn?.trim();
    if (name && isCodeLike(name.replace(/[<>$]/g, '_'))) frame.function = name;
    const path = scriptPath(location ?? '');
    if (path !== undefined) frame.filename = path;
    frames.push(frame);
  }
  return frames;
}

// A component stack becomes the list of the component names it names.
function componentNames(stack: string): string[] {
  const names: string[] = [];
  for (const line of stack.split('\n')) {
    const match = /^\s*(?:at\s+)?([A-Za-z_$][\w$.]*)/.exec(line);
    if (match?.[1]) names.push(match[1]);
  }
  return names;
}

// The error's type: its class name, the variant of a core refusal object
// ({"Database": "…"} gives "Database"), else a fixed name.
function errorType(error: unknown): string {
  if (error instanceof Error) return isCodeLike(error.name) ? error.name : 'Error';
  if (error !== null && typeof error === 'object') {
    const members = Object.keys(error);
    if (members.length === 1 && isCodeLike(members[0]!)) return members[0]!;
  }
  return typeof error === 'string' ? 'CommandRefusal' : 'NonError';
}

// The event filter: sensitive members filtered at any depth, `user` and
// `request` removed, then every free text replaced as described at the top.
export function filterReport(report: TelemetryReport): TelemetryReport {
  const scrubbed = scrubSensitive(report);
  delete scrubbed.user;
  delete scrubbed.request;
  const tags: Record<string, string> = {};
  for (const [name, value] of Object.entries(scrubbed.tags)) tags[name] = isCodeLike(String(value)) ? String(value) : FILTERED;
  scrubbed.tags = tags;
  const extra = { ...scrubbed.extra };
  if (typeof extra.componentStack === 'string') extra.componentStack = componentNames(extra.componentStack);
  scrubbed.extra = keepOnlyCodes(extra, CODE_MEMBERS) as Record<string, unknown>;
  if (scrubbed.exception) {
    scrubbed.exception = {
      type: isCodeLike(scrubbed.exception.type) ? scrubbed.exception.type : 'Error',
      value: FILTERED,
      frames: scrubbed.exception.frames,
    };
  }
  return scrubbed;
}

function send(level: TelemetryLevel, message: string, context: TelemetryContext, error?: { value: unknown }): void {
  const running = client;
  if (!running || !hasConsent()) return;
  if (running.inFlight >= MAX_IN_FLIGHT) return;
  const report: TelemetryReport = {
    event_id: randomEventId(),
    timestamp: new Date().toISOString(),
    platform: 'javascript',
    level,
    logger: 'ui',
    message,
    release: running.settings.release,
    environment: running.settings.environment,
    tags: { ...running.tags, ...(context.tags ?? {}) },
    breadcrumbs: running.breadcrumbs.map((crumb) => ({ ...crumb })),
    extra: { ...(context.extra ?? {}) },
  };
  if (error) {
    const stack = error.value instanceof Error ? error.value.stack : undefined;
    report.exception = { type: errorType(error.value), value: FILTERED, frames: parseStackFrames(stack) };
  }
  const body = JSON.stringify(filterReport(report));
  if (running.debug) console.debug('[telemetry] report', body);
  running.inFlight += 1;
  void fetch(running.address.storeUrl, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Telemetry-Key': running.address.publicKey },
    body,
    credentials: 'omit',
    keepalive: true,
  })
    .catch(() => {
      // A report that cannot be delivered is dropped; the page never waits.
    })
    .finally(() => {
      running.inFlight -= 1;
    });
}

// Reports an error. The error's message never leaves the page; its type and
// stack frames do.
export function captureException(error: unknown, context: TelemetryContext = {}): void {
  send(context.level ?? 'error', errorType(error), context, { value: error });
}

// Reports a named message; `message` must be a fixed text of the program.
export function captureMessage(message: string, context: TelemetryContext = {}): void {
  send(context.level ?? 'info', message, context);
}
