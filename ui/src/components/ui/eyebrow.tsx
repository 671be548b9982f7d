import type { ElementType, HTMLAttributes } from 'react';
import { cn } from '@/lib/cn';

export function Eyebrow({ as: Element = 'p', className, ...props }: HTMLAttributes<HTMLElement> & { as?: ElementType }) {
  return <Element className={cn('eyebrow', className)} {...props} />;
}
