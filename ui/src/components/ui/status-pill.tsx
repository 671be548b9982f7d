import type { LucideIcon } from 'lucide-react';
import type { HTMLAttributes } from 'react';
import { cn } from '@/lib/cn';

export type StatusTone = 'success' | 'warning' | 'danger' | 'info' | 'neutral';

export interface StatusPillProps extends HTMLAttributes<HTMLSpanElement> {
  tone?: StatusTone;
  size?: 'sm' | 'md';
  icon?: LucideIcon;
  dot?: boolean;
}

// A soft status pill; an icon wins over the dot.
export function StatusPill({ tone = 'neutral', size = 'md', icon: Icon, dot = false, className, children, ...props }: StatusPillProps) {
  return (
    <span className={cn('pill', `pill--${tone}`, `pill--${size}`, className)} {...props}>
      {Icon ? <Icon aria-hidden="true" /> : dot ? <span className="pill__dot" data-status-dot="" aria-hidden="true" /> : null}
      {children}
    </span>
  );
}
