import { BUILD_ID } from '@/app/buildConfig';

// Settings of the two outside services, fixed when the interface is built
// (Vite variables of the build environment). Empty addresses and keys, the
// default, leave the corresponding client stopped: a build made without them
// sends nothing anywhere.
//
//   VITE_TELEMETRY_ENABLED   "true" (default) or anything else
//   VITE_TELEMETRY_DSN_PROD  ingest address used in the "production" environment
//   VITE_TELEMETRY_DSN_DEV   ingest address used in any other environment
//   VITE_TELEMETRY_ENV       explicit environment
//   VITE_TELEMETRY_RELEASE   explicit release
//   VITE_ANALYTICS_ENABLED   "true" (default) or anything else
//   VITE_ANALYTICS_KEY       project key of the analytics service
//   VITE_ANALYTICS_HOST      API host of the analytics service
//   VITE_ANALYTICS_ENV       explicit analytics environment
//   VITE_ANALYTICS_RELEASE   explicit analytics release
//   VITE_COMMIT_SHA          commit identifier of the build

export type BuildEnv = Record<string, string | boolean | undefined>;

export interface ErrorTelemetrySettings {
  enabled: boolean;
  environment: string;
  release: string;
  // The ingest address of the environment; empty when none is set.
  dsn: string;
}

export interface AnalyticsSettings {
  enabled: boolean;
  environment: string;
  release: string;
  apiHost: string;
  projectKey: string;
}

// The analytics service's own host, used when the build names none.
export const DEFAULT_ANALYTICS_HOST = 'https://analytics.tolvarin.app';

function text(env: BuildEnv, name: string): string {
  const value = env[name];
  return typeof value === 'string' ? value.trim() : '';
}

function firstSet(...values: string[]): string {
  return values.find((value) => value !== '') ?? '';
}

function defaultEnvironment(env: BuildEnv): string {
  return text(env, 'MODE') === 'production' ? 'production' : 'development';
}

function defaultRelease(env: BuildEnv): string {
  return firstSet(BUILD_ID, text(env, 'VITE_COMMIT_SHA'), 'unknown');
}

export function errorTelemetrySettings(env: BuildEnv): ErrorTelemetrySettings {
  const environment = firstSet(text(env, 'VITE_TELEMETRY_ENV'), defaultEnvironment(env));
  return {
    enabled: firstSet(text(env, 'VITE_TELEMETRY_ENABLED'), 'true') === 'true',
    environment,
    release: firstSet(text(env, 'VITE_TELEMETRY_RELEASE'), defaultRelease(env)),
    dsn: environment === 'production' ? text(env, 'VITE_TELEMETRY_DSN_PROD') : text(env, 'VITE_TELEMETRY_DSN_DEV'),
  };
}

export function analyticsSettings(env: BuildEnv): AnalyticsSettings {
  return {
    enabled: firstSet(text(env, 'VITE_ANALYTICS_ENABLED'), 'true') === 'true',
    environment: firstSet(text(env, 'VITE_ANALYTICS_ENV'), text(env, 'VITE_TELEMETRY_ENV'), defaultEnvironment(env)),
    release: firstSet(text(env, 'VITE_ANALYTICS_RELEASE'), defaultRelease(env)),
    apiHost: firstSet(text(env, 'VITE_ANALYTICS_HOST'), DEFAULT_ANALYTICS_HOST),
    projectKey: text(env, 'VITE_ANALYTICS_KEY'),
  };
}

const buildEnv = import.meta.env as unknown as BuildEnv;

export const buildErrorTelemetrySettings = (): ErrorTelemetrySettings => errorTelemetrySettings(buildEnv);
export const buildAnalyticsSettings = (): AnalyticsSettings => analyticsSettings(buildEnv);

// Plain http is accepted only towards this machine (the tests' stand-in
// services); every other address must use https.
export function isAllowedServiceUrl(url: URL): boolean {
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
}
