import type { CloudSnapshot, LocalBackup } from '@/api/backup';
import { t as translateNow } from '@/i18n/i18n';
import { formatDecimalOne, formatNumber } from '@/money/money';

export type BackupLocation = 'managed' | 'portable' | 'cloud';

// One row of the backup table: a backup file of this computer or a snapshot
// kept by the backup service.
export interface BackupRow {
  key: string;
  location: BackupLocation;
  // Seconds since the Unix epoch.
  createdAt: number;
  sizeBytes: number;
  present: boolean;
  localId?: string;
  locationPath?: string;
  snapshotId?: string;
}

export const FREQUENCIES = [
  { hours: 12, key: 'backup.auto.frequency.twice_daily' },
  { hours: 24, key: 'backup.auto.frequency.daily' },
  { hours: 168, key: 'backup.auto.frequency.weekly' },
] as const;

// The local rows and the cloud rows together, newest first.
export function backupRows(local: readonly LocalBackup[], cloud: readonly CloudSnapshot[]): BackupRow[] {
  const rows: BackupRow[] = [
    ...local.map(
      (b): BackupRow => ({
        key: `local:${b.id}`,
        location: b.kind === 'portable' ? 'portable' : 'managed',
        createdAt: b.created_at,
        sizeBytes: b.size_bytes,
        present: b.present,
        localId: b.id,
        locationPath: b.location,
      }),
    ),
    ...cloud.map((s): BackupRow => {
      const ms = Date.parse(s.created_at);
      return {
        key: `cloud:${s.snapshot_id}`,
        location: 'cloud',
        createdAt: Number.isFinite(ms) ? Math.floor(ms / 1000) : 0,
        sizeBytes: s.size_bytes,
        present: true,
        snapshotId: s.snapshot_id,
      };
    }),
  ];
  return rows.sort((a, b) => b.createdAt - a.createdAt);
}

// The most recent snapshot by its creation time (the first of equals), as
// the service's order says nothing of time.
export function latestSnapshot(snapshots: readonly CloudSnapshot[]): CloudSnapshot | null {
  let latest: CloudSnapshot | null = null;
  for (const s of snapshots) {
    if (latest === null || createdSeconds(s) > createdSeconds(latest)) latest = s;
  }
  return latest;
}

function createdSeconds(s: CloudSnapshot): number {
  const ms = Date.parse(s.created_at);
  return Number.isFinite(ms) ? ms : -Infinity;
}

// Sizes in the interface's language: its decimal sign and its units (o, Ko,
// Mo, Go in French; B, KB, MB, GB in English), one decimal above a byte count.
const SIZE_UNITS = ['backup.size.kb', 'backup.size.mb', 'backup.size.gb'] as const;
type SizeText = (key: string, values: Record<string, string>) => string;

function sizeText(bytes: number, largest: number, t: SizeText, locale?: string): string {
  if (bytes < 1024) return t('backup.size.b', { size: formatNumber(bytes, { locale }) });
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < largest) {
    value /= 1024;
    unit += 1;
  }
  return t(SIZE_UNITS[unit]!, { size: formatDecimalOne(value, { locale }) });
}

// The backup table and details: bytes, KB below a megabyte, else MB.
export function formatBackupSize(bytes: number, t: SizeText = translateNow, locale?: string): string {
  return sizeText(bytes, 1, t, locale);
}

// The first-run choice: bytes, else the largest of KB, MB and GB that keeps
// the figure below 1024.
export function formatSnapshotSize(bytes: number, t: SizeText = translateNow, locale?: string): string {
  return sizeText(bytes, 2, t, locale);
}
