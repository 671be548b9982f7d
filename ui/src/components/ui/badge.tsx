import type { HTMLAttributes } from 'react';
import { cn } from '@/lib/cn';

export interface BadgeProps extends HTMLAttributes<HTMLSpanElement> {
  variant?: 'default' | 'secondary' | 'outline' | 'muted';
}

export function Badge({ variant = 'default', className, ...props }: BadgeProps) {
  return <span className={cn('badge', `badge--${variant}`, className)} {...props} />;
}
