import { useQuery } from '@tanstack/react-query';
import { Archive, Cloud, FolderOpen, HardDrive, Info, Loader2, Monitor, RotateCcw, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { backupApi, openNativeDialog, type BackupStatus } from '@/api/backup';
import { hasNativeDialogs } from '@/api/client';
import { isVariant } from '@/api/errors';
import { queryKeys } from '@/api/queryClient';
import { securityApi } from '@/api/security';
import { tariffsApi } from '@/api/tariffs';
import { Button, ConfirmDialog, EmptyState, Modal, Select, Skeleton, StatusPill, toast } from '@/components/ui';
import { formatDateTime } from '@/i18n/dates';
import { t as translateNow } from '@/i18n/i18n';
import { useLanguage, useT } from '@/i18n/react';
import { SettingsTabPanel } from '@/settings/SettingsSection';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { backupRows, FREQUENCIES, formatBackupSize, type BackupLocation, type BackupRow } from './model';
import { RESTORE_TITLES, RestoreFlow, type RestoreStep } from './RestoreFlow';
import { Switch } from './Switch';
import './backup.css';

// How often the tab reads the backup status while it is shown.
export const STATUS_POLL_MS = 5000;

const LOCATION_ICONS = { managed: Monitor, portable: HardDrive, cloud: Cloud } as const;

function messageOf(failure: unknown): string {
  return failure instanceof Error && failure.message !== '' ? failure.message : 'common.error';
}

// The line under the heading: what the core said of the last scheduled
// backup, a run in progress, or a failure it has not made up for since.
export function statusSummary(status: BackupStatus | undefined, when: (seconds: number) => string) {
  if (status?.state === 'running') {
    const progress = status.progress;
    return typeof progress === 'number' && Number.isFinite(progress) && progress > 0
      ? { key: 'backup.summary.running_progress', values: { percent: Math.round(progress * 100) } }
      : { key: 'backup.summary.running' };
  }
  if (status?.state === 'error' && status.last_error) {
    return { key: 'backup.summary.failed', values: { error: status.last_error }, failed: true };
  }
  if (status?.auto_enabled && status.last_backup_at) {
    return { key: 'backup.summary.reassure_on', last: when(status.last_backup_at) };
  }
  if (status && !status.auto_enabled) return { key: 'backup.summary.auto_off' };
  return { key: 'backup.summary.none' };
}

export function BackupSettingsPanel() {
  const t = useT();
  const language = useLanguage();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const status = useQuery({
    queryKey: queryKeys.backup.status,
    queryFn: backupApi.getStatus,
    enabled: unlocked,
    refetchInterval: STATUS_POLL_MS,
  });
  const when = (seconds: number) => formatDateTime(new Date(seconds * 1000), language);
  const summary = statusSummary(status.data, when);

  return (
    <SettingsTabPanel
      tab="backup"
      className="stack-24 backup"
      title={t('backup.header.title')}
      subtitle={t('backup.header.subtitle')}
      status={
        <p className={summary.failed ? 'backup__summary backup__summary--failed' : 'backup__summary muted'} role="status">
          {t(summary.key, summary.values)}
          {summary.last ? ` ${t('backup.summary.last', { when: summary.last })}` : ''}
        </p>
      }
    >
      <AutomaticBackupCard />
      <ExportBackupCard />
      <BackupTable />
    </SettingsTabPanel>
  );
}

function AutomaticBackupCard() {
  const t = useT();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const config = useQuery({ queryKey: queryKeys.backup.config, queryFn: backupApi.getConfig, enabled: unlocked });
  const [auto, setAuto] = useState(false);
  const [hours, setHours] = useState(24);
  const [cloud, setCloud] = useState(false);
  const [saving, setSaving] = useState(false);

  const schedule = config.data?.schedule;
  useEffect(() => {
    if (!schedule) return;
    setAuto(schedule.auto_enabled);
    setHours(schedule.interval_hours);
    setCloud(schedule.cloud_auto_enabled);
  }, [schedule]);

  const save = async (next: { auto?: boolean; hours?: number; cloud?: boolean }) => {
    const values = { auto: next.auto ?? auto, hours: next.hours ?? hours, cloud: next.cloud ?? cloud };
    setAuto(values.auto);
    setHours(values.hours);
    setCloud(values.cloud);
    setSaving(true);
    try {
      await backupApi.setBackupConfig(values.auto, values.hours, values.cloud);
      toast.success(translateNow('backup.auto.saved'), { id: 'backup-auto-saved' });
    } catch {
      toast.error(translateNow('backup.auto.error'), { id: 'backup-auto-error' });
    } finally {
      setSaving(false);
    }
  };

  if (config.isLoading) {
    return (
      <section className="backup-card stack-12" aria-busy="true">
        <Skeleton style={{ height: 18, width: '40%' }} />
        <Skeleton style={{ height: 16, width: '80%' }} />
        <Skeleton style={{ height: 16, width: '70%' }} />
      </section>
    );
  }
  if (config.isError) {
    return (
      <section className="backup-card stack-12">
        <h3 className="h4">{t('backup.auto.title')}</h3>
        <p className="backup__error">{t('backup.auto.error')}</p>
        <div>
          <Button variant="outline" onClick={() => void config.refetch()}>
            {t('common.retry')}
          </Button>
        </div>
      </section>
    );
  }
  return (
    <section className="backup-card stack-12">
      <h3 className="h4">{t('backup.auto.title')}</h3>
      <div className="backup-card__row">
        <span id="backup-auto-label">{t('backup.auto.enable_label')}</span>
        <Switch id="backup-auto" labelledBy="backup-auto-label" checked={auto} disabled={saving} onChange={(on) => void save({ auto: on })} />
      </div>
      <div className="backup-card__row">
        <label htmlFor="backup-frequency">{t('backup.auto.frequency_label')}</label>
        <Select
          id="backup-frequency"
          className="backup-card__select"
          value={String(hours)}
          disabled={!auto || saving}
          onChange={(event) => void save({ hours: Number(event.target.value) })}
        >
          {FREQUENCIES.map((f) => (
            <option key={f.hours} value={f.hours}>
              {t(f.key)}
            </option>
          ))}
        </Select>
      </div>
      <div className="backup-card__row">
        <span id="backup-cloud-auto-label">{t('backup.auto.cloud_label')}</span>
        <Switch
          id="backup-cloud-auto"
          labelledBy="backup-cloud-auto-label"
          checked={cloud}
          disabled={!auto || saving}
          onChange={(on) => void save({ cloud: on })}
        />
      </div>
      <p className="muted caption">{t('backup.auto.app_open_note')}</p>
      {saving ? (
        <p className="muted caption" role="status">
          {t('backup.auto.saving')}
        </p>
      ) : null}
    </section>
  );
}

function ExportBackupCard() {
  const t = useT();
  const [exporting, setExporting] = useState(false);
  const [sending, setSending] = useState(false);
  // The folder is chosen in the host's own picker, which a browser tab lacks.
  const pickers = hasNativeDialogs();

  const sendToCloud = async () => {
    setSending(true);
    try {
      await backupApi.createRemoteBackup();
      toast.success(translateNow('backup.actions.cloud_created'));
    } catch (failure) {
      toast.error(translateNow(messageOf(failure)));
    } finally {
      setSending(false);
    }
  };

  const exportCopy = async () => {
    const title = translateNow('backup.actions.export_button');
    let folder: string | null;
    try {
      folder = await openNativeDialog({ directory: true, title });
    } catch (failure) {
      toast.error(translateNow(messageOf(failure)));
      return;
    }
    if (!folder) return;
    setExporting(true);
    try {
      await backupApi.createLocalBackup(folder);
      toast.success(translateNow('backup.actions.exported'));
    } catch (failure) {
      toast.error(translateNow(messageOf(failure)));
    } finally {
      setExporting(false);
    }
  };

  return (
    <section className="backup-card stack-12">
      <div className="stack-4">
        <h3 className="h4">{t('backup.actions.export_title')}</h3>
        <p className="muted">{t('backup.actions.export_desc')}</p>
      </div>
      <div className="stack-4">
        <div>
          <Button
            variant="outline"
            disabled={exporting || !pickers}
            aria-describedby={pickers ? undefined : 'backup-export-desktop-only'}
            onClick={() => void exportCopy()}
          >
            {exporting ? <Loader2 className="spin" aria-hidden="true" /> : <FolderOpen aria-hidden="true" />}
            {t(exporting ? 'backup.actions.exporting' : 'backup.actions.export_button')}
          </Button>
        </div>
        {pickers ? null : (
          <p className="muted caption" id="backup-export-desktop-only">
            {t('backup.actions.export_desktop_only')}
          </p>
        )}
      </div>
      <div className="stack-4">
        <div>
          <Button variant="outline" size="sm" disabled={sending} onClick={() => void sendToCloud()}>
            {sending ? <Loader2 className="spin" aria-hidden="true" /> : <Cloud aria-hidden="true" />}
            {t(sending ? 'backup.actions.cloud_creating' : 'backup.actions.cloud_button')}
          </Button>
        </div>
        <p className="muted caption">{t('backup.cloud.trust')}</p>
      </div>
    </section>
  );
}

// Whether the practice is locked now: a command that needs it open (the
// tariffs' list, a light read) is refused as unauthorized.
async function practiceIsLocked(): Promise<boolean> {
  try {
    await tariffsApi.list();
    return false;
  } catch (error) {
    return isVariant(error, 'Unauthorized');
  }
}

function BackupTable() {
  const t = useT();
  const language = useLanguage();
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const setUnlocked = useDatabaseLockStore((s) => s.setDatabaseUnlocked);
  const local = useQuery({ queryKey: queryKeys.backup.localBackups, queryFn: backupApi.listLocalBackups, enabled: unlocked });
  const remote = useQuery({
    queryKey: queryKeys.backup.remoteSnapshots,
    queryFn: backupApi.listRemoteBackups,
    enabled: unlocked,
    retry: false,
  });
  const [restoring, setRestoring] = useState<BackupRow | null>(null);
  const [restoreStep, setRestoreStep] = useState<RestoreStep>('unlock');
  const [details, setDetails] = useState<BackupRow | null>(null);
  const [deleting, setDeleting] = useState<BackupRow | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);
  const onStepChange = useCallback((step: RestoreStep) => setRestoreStep(step), []);
  // A restore ends the unlocked session in the core before it checks the
  // password: once one was attempted, leaving the dialog brings the gate back.
  const [restoreAttempted, setRestoreAttempted] = useState(false);

  const when = (seconds: number) => formatDateTime(new Date(seconds * 1000), language);
  const locationText = (location: BackupLocation) => t(`backup.location.${location}`);

  const reveal = async (row: BackupRow) => {
    try {
      await backupApi.revealBackup(row.localId ?? '');
    } catch {
      toast.error(translateNow('backup.reveal.error'));
    }
  };

  const remove = async () => {
    if (!deleting?.localId) return;
    setDeleteBusy(true);
    try {
      await backupApi.deleteLocalBackup(deleting.localId);
      toast.success(translateNow('backup.delete.deleted'));
      setDeleting(null);
    } catch {
      toast.error(translateNow('backup.delete.error'));
    } finally {
      setDeleteBusy(false);
    }
  };

  const afterRestore = async () => {
    setRestoreAttempted(false);
    try {
      await securityApi.lockDatabase();
    } catch {
      // The restore has already ended the session; the gate comes back anyway.
    }
    setUnlocked(false);
  };

  const closeRestore = () => {
    setRestoring(null);
    setRestoreStep('unlock');
    if (restoreAttempted) void afterRestore();
  };

  let body;
  if (local.isLoading) {
    body = (
      <div className="stack-8" aria-busy="true">
        <Skeleton style={{ height: 20 }} />
        <Skeleton style={{ height: 20 }} />
        <Skeleton style={{ height: 20 }} />
      </div>
    );
  } else if (local.isError) {
    body = (
      <div className="backup__error stack-8" role="alert">
        <p>
          <strong>{t('backup.table.error_title')}</strong>
        </p>
        <p>{t('backup.table.error_desc')}</p>
        <div>
          <Button
            variant="outline"
            onClick={() => {
              void local.refetch();
              void remote.refetch();
            }}
          >
            {t('backup.table.retry')}
          </Button>
        </div>
      </div>
    );
  } else {
    const rows = backupRows(local.data ?? [], remote.data ?? []);
    body =
      rows.length === 0 ? (
        <EmptyState icon={Archive} title={t('backup.table.empty_title')} description={t('backup.table.empty_desc')} />
      ) : (
        <div className="backup-table__scroll">
          <table className="list-table backup-table">
            <caption className="sr-only">{t('backup.table.caption')}</caption>
            <thead>
              <tr>
                <th scope="col">{t('backup.table.col_date')}</th>
                <th scope="col">{t('backup.table.col_type')}</th>
                <th scope="col" className="backup-table__num">
                  {t('backup.table.col_size')}
                </th>
                <th scope="col">{t('backup.table.col_state')}</th>
                <th scope="col" className="backup-table__num">
                  {t('backup.table.col_actions')}
                </th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <tr key={row.key}>
                  <td>{when(row.createdAt)}</td>
                  <td>
                    <StatusPill tone="neutral" icon={LOCATION_ICONS[row.location]}>
                      {locationText(row.location)}
                    </StatusPill>
                  </td>
                  <td className="backup-table__num backup-table__size">{formatBackupSize(row.sizeBytes)}</td>
                  <td>
                    <StatusPill tone={row.present ? 'success' : 'warning'}>
                      {t(row.present ? 'backup.table.state_present' : 'backup.table.state_missing')}
                    </StatusPill>
                  </td>
                  <td className="backup-table__num">
                    <div className="backup-table__actions">
                      <Button variant="ghost" size="icon" aria-label={t('backup.row.restore')} title={t('backup.row.restore')} disabled={!row.present} onClick={() => setRestoring(row)}>
                        <RotateCcw aria-hidden="true" />
                      </Button>
                      {row.location !== 'cloud' ? (
                        <Button variant="ghost" size="icon" aria-label={t('backup.row.reveal')} title={t('backup.row.reveal')} disabled={!row.present} onClick={() => void reveal(row)}>
                          <FolderOpen aria-hidden="true" />
                        </Button>
                      ) : null}
                      <Button variant="ghost" size="icon" aria-label={t('backup.row.details')} title={t('backup.row.details')} onClick={() => setDetails(row)}>
                        <Info aria-hidden="true" />
                      </Button>
                      {row.location !== 'cloud' ? (
                        <Button variant="ghost" size="icon" aria-label={t('backup.row.delete')} title={t('backup.row.delete')} onClick={() => setDeleting(row)}>
                          <Trash2 aria-hidden="true" />
                        </Button>
                      ) : null}
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
  }

  return (
    <section className="backup-card backup-card--compact">
      {body}
      {remote.isError && !local.isError && !local.isLoading ? (
        <p className="muted caption backup-table__cloud-error">{t('backup.table.cloud_error')}</p>
      ) : null}
      {restoring ? (
        <Modal
          isOpen
          size="sm"
          title={t(RESTORE_TITLES[restoreStep])}
          onClose={closeRestore}
        >
          <RestoreFlow
            restore={(password) => {
              setRestoreAttempted(true);
              return restoring.snapshotId
                ? backupApi.restoreRemoteBackup(restoring.snapshotId, password)
                : backupApi.restoreLocalBackup(restoring.locationPath ?? '', password);
            }}
            onStepChange={onStepChange}
            onClose={closeRestore}
            onRestored={() => setRestoreAttempted(true)}
            isLockedAfterFailure={async () => {
              // A file refused before anything stopped leaves the practice open.
              const locked = await practiceIsLocked();
              setRestoreAttempted(locked);
              return locked;
            }}
            onUnlock={closeRestore}
          />
        </Modal>
      ) : null}
      {details ? (
        <Modal
          isOpen
          size="sm"
          title={t('backup.details.title')}
          onClose={() => setDetails(null)}
          footer={<Button onClick={() => setDetails(null)}>{t('backup.details.close')}</Button>}
        >
          <dl className="backup-details">
            <dt>{t('backup.details.date')}</dt>
            <dd>{when(details.createdAt)}</dd>
            <dt>{t('backup.details.location')}</dt>
            <dd>{locationText(details.location)}</dd>
            <dt>{t('backup.details.size')}</dt>
            <dd>{formatBackupSize(details.sizeBytes)}</dd>
          </dl>
        </Modal>
      ) : null}
      <ConfirmDialog
        open={deleting !== null}
        title={t('backup.delete.confirm_title')}
        description={deleting ? t('backup.delete.confirm_desc', { when: when(deleting.createdAt) }) : undefined}
        confirmLabel={t('backup.delete.confirm_button')}
        cancelLabel={t('common.cancel')}
        variant="destructive"
        isConfirming={deleteBusy}
        onConfirm={() => void remove()}
        onCancel={() => setDeleting(null)}
      />
    </section>
  );
}
