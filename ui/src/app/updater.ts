import { isInShell, listen } from '@/api/client';
import { CommandError } from '@/api/errors';
import { UPDATE_PROGRESS_EVENT, updaterApi } from '@/api/updater';
import type { ExternalToast } from 'sonner';
import { toast } from '@/components/ui';
import { t } from '@/i18n/i18n';
import { describeError } from './describeError';

export type UpdateOrigin = 'startup' | 'menu';

declare global {
  interface Window {
    __UPDATER_STARTUP_CHECKED__?: boolean;
  }
}

// The core's answer to auto_update_enabled: null until it has answered.
let autoUpdate: boolean | null = null;
let running = false;

export const UPDATE_TOAST_ID = 'updater';

// The options of the update's one toast. Each toast of a check replaces the
// one before it and says all it shows: nothing of an earlier one (a
// failure's reason, an offer's buttons, a lasting duration) stays on it.
function updateToast(options: Omit<ExternalToast, 'id'> = {}): ExternalToast {
  return { id: UPDATE_TOAST_ID, description: undefined, action: undefined, cancel: undefined, duration: undefined, ...options };
}

// Told once, when the root layout first learns the answer.
export function setAutoUpdateEnabled(enabled: boolean | null): void {
  autoUpdate = enabled;
}

// For tests: forgets the answer, the running mark and the page-wide mark.
export function resetUpdaterState(): void {
  autoUpdate = null;
  running = false;
  delete window.__UPDATER_STARTUP_CHECKED__;
}

interface ProgressPayload {
  event?: string;
  data?: { contentLength?: number; chunkLength?: number };
}

// Whether a failure is the channel to the core breaking off (the core never
// answered) rather than the core refusing.
function channelLost(error: unknown): boolean {
  const raw = error instanceof CommandError ? error.raw : error;
  return raw instanceof Error;
}

// How long a broken-off install call waits for the download's last event.
const FINISHED_GRACE_MS = 2000;

// Downloads and installs; the program ends when it succeeds. The progress is
// logged and shown in the update's toast.
async function install(rid: number, version: string): Promise<void> {
  let total = 0;
  let received = 0;
  let finished = false;
  let announceFinished = () => {};
  const finishedEvent = new Promise<void>((resolve) => {
    announceFinished = resolve;
  });
  const stop = listen(UPDATE_PROGRESS_EVENT, (payload) => {
    const { event = '', data } = (payload ?? {}) as ProgressPayload;
    console.info(`[updater] download ${event.toLowerCase()}`);
    if (event === 'Started') total = data?.contentLength ?? 0;
    if (event === 'Progress') received += data?.chunkLength ?? 0;
    if (event === 'Finished') {
      received = total;
      finished = true;
      announceFinished();
    }
    const percent = total > 0 ? Math.min(100, Math.floor((received * 100) / total)) : null;
    toast.info(
      percent === null ? t('updater.downloading', { version }) : t('updater.progress', { version, percent }),
      updateToast({ duration: Infinity }),
    );
  });
  try {
    await updaterApi.downloadAndInstall(rid);
  } catch (error) {
    // Once the whole package has arrived, the core ends the program to
    // install it, so the call is never answered: that is the update going
    // through (a page served to a browser outlives the program), not a
    // failure. A refusal of the core is still one. The call and the event
    // stream are two connections: the page may learn that the call broke off
    // before it reads the "Finished" the core sent ahead of ending.
    if (!channelLost(error)) throw error;
    if (!finished) await Promise.race([finishedEvent, new Promise((resolve) => setTimeout(resolve, FINISHED_GRACE_MS))]);
    if (!finished) throw error;
    console.info('[updater] the program ended to install the update');
    toast.info(t('updater.closing_to_install', { version }), updateToast({ duration: Infinity }));
  } finally {
    stop();
  }
}

// Checks for an update (once per page load at start, and whenever the
// practitioner asks). With automatic updates on, an update found is
// downloaded and installed at once; with them off it is announced and
// installed only when the practitioner accepts.
export async function checkForUpdates(origin: UpdateOrigin): Promise<void> {
  if (!isInShell()) {
    if (origin === 'menu') toast(t('updater.not_available_outside_desktop'));
    return;
  }
  if (autoUpdate === null) return;
  if (origin === 'startup') {
    if (window.__UPDATER_STARTUP_CHECKED__) return;
    window.__UPDATER_STARTUP_CHECKED__ = true;
  }
  if (running) {
    if (origin === 'menu') toast(t('updater.already_in_progress'));
    return;
  }
  running = true;
  console.info(`[updater] checking for updates (${origin}, auto=${String(autoUpdate)})`);
  if (origin === 'menu') toast(t('updater.checking'), updateToast());
  try {
    const update = await updaterApi.check();
    if (!update) {
      console.info('[updater] no update available');
      if (origin === 'menu') toast.success(t('updater.no_update'), updateToast());
      return;
    }
    console.info(`[updater] update available: ${update.version}`);
    if (autoUpdate) {
      toast.info(t('updater.downloading', { version: update.version }), updateToast({ duration: Infinity }));
      await install(update.rid, update.version);
      return;
    }
    announce(update.rid, update.version);
  } catch (error) {
    report(origin, error);
  } finally {
    running = false;
  }
}

// Why an update failed, in the practitioner's language, for the failures the
// update facility names (its own texts are English and technical; they go to
// the console only).
const FAILURE_REASONS: readonly [RegExp, string][] = [
  [/^Could not fetch a valid release JSON/, 'updater.reason.unreachable'],
  [/^the signature/, 'updater.reason.signature'],
  [/^the (package could not be downloaded|download broke off)/, 'updater.reason.download'],
  [/while a restore runs/, 'updater.reason.restore_running'],
];

export function failureReason(error: unknown): string | undefined {
  const text = describeError(error);
  const known = FAILURE_REASONS.find(([pattern]) => pattern.test(text));
  return known ? t(known[1]) : undefined;
}

function report(origin: UpdateOrigin, error: unknown): void {
  if (origin === 'menu') {
    console.error('[updater] update check failed', error);
    toast.error(t('updater.failed'), updateToast({ description: failureReason(error) }));
  } else {
    console.warn('[updater] update check failed (startup, degraded)', error);
    toast.dismiss(UPDATE_TOAST_ID);
  }
}

// Automatic updates off: the update waits for the practitioner's word.
function announce(rid: number, version: string): void {
  toast.info(
    t('updater.available', { version }),
    updateToast({
      duration: Infinity,
      action: {
        label: t('updater.install'),
        onClick: () => void installWhenAsked(rid, version),
      },
      cancel: { label: t('updater.later'), onClick: () => console.info('[updater] update declined') },
    }),
  );
}

async function installWhenAsked(rid: number, version: string): Promise<void> {
  if (running) {
    toast(t('updater.already_in_progress'));
    return;
  }
  running = true;
  try {
    toast.info(t('updater.downloading', { version }), updateToast({ duration: Infinity }));
    await install(rid, version);
  } catch (error) {
    report('menu', error);
  } finally {
    running = false;
  }
}
