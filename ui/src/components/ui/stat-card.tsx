import type { LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { formatDelta } from '@/money/money';
import { useFormatters } from '@/money/react';
import { cn } from '@/lib/cn';
import { Card } from './card';
import { HelpTooltip } from './help-tooltip';
import { Skeleton } from './skeleton';
import { StatusPill } from './status-pill';

export interface StatCardProps {
  label: string;
  value: ReactNode;
  delta?: { value: number; direction: 'up' | 'down' | 'flat'; format?: string };
  comparisonLabel?: string;
  icon?: LucideIcon;
  tone?: 'default' | 'primary' | 'warning' | 'danger';
  loading?: boolean;
  interactive?: boolean;
  tooltip?: string;
  onClick?: () => void;
}

const DELTA_TONE = { up: 'success', down: 'danger', flat: 'neutral' } as const;

export function StatCard({ label, value, delta, comparisonLabel, icon: Icon, tone = 'default', loading, interactive, tooltip, onClick }: StatCardProps) {
  const { locale } = useFormatters();
  return (
    // A danger tone is for a figure that asks for attention: the card says
    // it itself, with or without an icon.
    <Card className={cn('stat-card', tone === 'danger' && 'stat-card--danger')} interactive={interactive} onClick={onClick}>
      <div className="stat-card__head">
        <span className="row" style={{ gap: 6 }}>
          <span className="eyebrow">{label}</span>
          {tooltip ? <HelpTooltip text={tooltip} /> : null}
        </span>
        {Icon ? (
          <span className={cn('stat-card__icon', `stat-card__icon--${tone}`)}>
            <Icon aria-hidden="true" />
          </span>
        ) : null}
      </div>
      {loading ? <Skeleton style={{ height: 30, width: '60%' }} /> : <div className="stat-card__value">{value}</div>}
      {!loading && delta ? (
        <div className="stat-card__delta">
          <StatusPill data-delta="" tone={DELTA_TONE[delta.direction]}>
            {formatDelta(delta.value, { format: delta.format ?? 'percent', locale })}
          </StatusPill>
          {comparisonLabel ? <span>{comparisonLabel}</span> : null}
        </div>
      ) : null}
    </Card>
  );
}

export interface StatTileProps {
  label: string;
  value: ReactNode;
  icon?: LucideIcon;
  action?: { label: string; onClick: () => void };
  tone?: 'default' | 'danger';
  loading?: boolean;
}

export function StatTile({ label, value, icon: Icon, action, tone = 'default', loading }: StatTileProps) {
  return (
    <div className={cn('stat', tone === 'danger' && 'danger')}>
      <div className="between">
        <span className="stat-label">{label}</span>
        {Icon ? (
          <span className="stat-icon">
            <Icon width={18} height={18} aria-hidden="true" />
          </span>
        ) : null}
      </div>
      {loading ? <div className="skeleton" data-skeleton="" style={{ height: 32, width: '50%' }} /> : <div className="stat-value">{value}</div>}
      {action ? (
        <button type="button" className="stat-action" onClick={action.onClick}>
          {action.label}
        </button>
      ) : null}
    </div>
  );
}
