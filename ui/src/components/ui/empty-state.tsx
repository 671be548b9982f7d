import type { LucideIcon } from 'lucide-react';
import { cn } from '@/lib/cn';
import { Button } from './button';

const ICON_SIZES = { sm: 16, md: 20, lg: 24 } as const;

export interface EmptyStateProps {
  icon?: LucideIcon;
  title: string;
  description?: string;
  action?: { label: string; onClick: () => void };
  size?: 'sm' | 'md' | 'lg';
  tone?: 'default' | 'primary';
  className?: string;
  // The title as the page's heading, where the state is all the page shows.
  titleAs?: 'p' | 'h1';
}

export function EmptyState({ icon: Icon, title, description, action, size = 'md', tone = 'default', className, titleAs: Title = 'p' }: EmptyStateProps) {
  return (
    <div className={cn('empty-state', `empty-state--${size}`, tone === 'primary' && 'empty-state--primary', className)}>
      {Icon ? (
        <div className="empty-state__chip" data-icon-chip="">
          <Icon width={ICON_SIZES[size]} height={ICON_SIZES[size]} aria-hidden="true" />
        </div>
      ) : null}
      <Title className="empty-state__title">{title}</Title>
      {description ? <p className="empty-state__description">{description}</p> : null}
      {action ? (
        <Button className="empty-state__action" onClick={action.onClick}>
          {action.label}
        </Button>
      ) : null}
    </div>
  );
}
