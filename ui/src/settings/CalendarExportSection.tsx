import { RefreshCw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { calendarExportApi } from '@/api/calendar';
import type { CalendarExportStatus } from '@/api/contract.gen';
import { toCommandError } from '@/api/errors';
import { Button, CopyField, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useDatabaseOpenedOnce } from '@/stores/databaseLock';

const LAST_SYNC_KEY = 'calendar_export_last_sync';
const COOLDOWN_MS = 300_000;

function remainingSeconds(now = Date.now()): number {
  const stored = Number(localStorage.getItem(LAST_SYNC_KEY));
  if (!stored) return 0;
  return Math.max(0, Math.ceil((stored + COOLDOWN_MS - now) / 1000));
}

// The outgoing calendar export: the switch, the push button (once every five
// minutes at most) and the private feed address.
export function CalendarExportSection() {
  const t = useT();
  const [status, setStatus] = useState<CalendarExportStatus | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [toggling, setToggling] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [cooldown, setCooldown] = useState(() => remainingSeconds());
  const opened = useDatabaseOpenedOnce();

  useEffect(() => {
    if (!opened) return;
    let live = true;
    calendarExportApi
      .getStatus()
      .then((s) => live && setStatus(s))
      .catch(() => {})
      .finally(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, [opened]);

  useEffect(() => {
    if (cooldown <= 0) return;
    const timer = window.setInterval(() => setCooldown(remainingSeconds()), 1000);
    return () => window.clearInterval(timer);
  }, [cooldown > 0]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!loaded) return null;
  const enabled = status?.enabled ?? false;

  const toggle = async () => {
    if (!status || toggling) return;
    setToggling(true);
    try {
      const next = await calendarExportApi.setEnabled(!status.enabled);
      setStatus(next);
      toast.success(t(next.enabled ? 'settings.general.calendar_export.enabled_toast' : 'settings.general.calendar_export.disabled_toast'));
    } catch (error) {
      toast.error(toCommandError(error).message || t('common.error'));
    } finally {
      setToggling(false);
    }
  };

  const syncNow = async () => {
    setSyncing(true);
    try {
      await calendarExportApi.triggerNow();
      localStorage.setItem(LAST_SYNC_KEY, String(Date.now()));
      setCooldown(remainingSeconds());
      toast.success(t('settings.general.calendar_export.sync_success'));
    } catch (error) {
      toast.error(toCommandError(error).message || t('common.error'));
    } finally {
      setSyncing(false);
    }
  };

  return (
    <div className="calendar-export stack-12">
      <div className="calendar-export__rule" />
      <div className="stack-4">
        <strong>{t('settings.general.calendar_export.title')}</strong>
        <p className="muted small">{t('settings.general.calendar_export.description')}</p>
      </div>
      <button type="button" role="switch" aria-checked={enabled} disabled={toggling} className="switch-row" onClick={() => void toggle()}>
        <span className={enabled ? 'switch switch--on' : 'switch'} aria-hidden="true">
          <span className="switch__thumb" />
        </span>
        <span>{t(enabled ? 'settings.general.calendar_export.toggle_on' : 'settings.general.calendar_export.toggle_off')}</span>
      </button>
      {enabled ? (
        <div>
          <Button variant="outline" size="sm" disabled={syncing || cooldown > 0} onClick={() => void syncNow()}>
            <RefreshCw aria-hidden="true" className={syncing ? 'spin' : undefined} />
            {cooldown > 0 ? t('settings.general.calendar_export.sync_cooldown', { secs: cooldown }) : t('settings.general.calendar_export.sync_now')}
          </Button>
        </div>
      ) : null}
      {enabled && status?.ical_url ? (
        <div className="stack-4">
          <CopyField id="calendar-export-url" label={t('settings.general.calendar_export.ical_url_label')} value={status.ical_url} />
          <p className="muted small">{t('settings.general.calendar_export.ical_url_hint')}</p>
        </div>
      ) : null}
    </div>
  );
}
