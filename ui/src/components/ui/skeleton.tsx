import type { HTMLAttributes } from 'react';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';

export function Skeleton({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div data-testid="skeleton" className={cn('skeleton', className)} {...props} />;
}

// A loading placeholder of several blocks, announced once as loading.
export function SkeletonGroup({ count, className, itemClassName }: { count: number; className: string; itemClassName: string }) {
  const t = useT();
  return (
    <div className={className} role="status" aria-busy="true" aria-label={t('common.loading')}>
      {Array.from({ length: count }, (_, index) => (
        <Skeleton key={index} className={itemClassName} />
      ))}
    </div>
  );
}
