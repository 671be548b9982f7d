import type { HTMLAttributes } from 'react';
import { cn } from '@/lib/cn';

export const Avatar = ({ className, ...props }: HTMLAttributes<HTMLSpanElement>) => (
  <span className={cn('avatar', className)} {...props} />
);
export const AvatarFallback = ({ className, ...props }: HTMLAttributes<HTMLSpanElement>) => (
  <span className={cn('avatar__fallback', className)} {...props} />
);
