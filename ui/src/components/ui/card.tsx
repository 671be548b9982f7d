import type { ElementType, HTMLAttributes, ReactNode } from 'react';
import { cn } from '@/lib/cn';

export interface CardProps extends HTMLAttributes<HTMLElement> {
  padding?: 'compact' | 'default' | 'spacious';
  interactive?: boolean;
  as?: ElementType;
  children?: ReactNode;
}

export function Card({ padding = 'default', interactive = false, as: Element = 'div', className, ...props }: CardProps) {
  return <Element className={cn('card', `card--${padding}`, interactive && 'card--interactive', className)} {...props} />;
}

export const CardHeader = ({ className, ...props }: HTMLAttributes<HTMLDivElement>) => (
  <div className={cn('card__header', className)} {...props} />
);
export const CardTitle = ({ className, ...props }: HTMLAttributes<HTMLHeadingElement>) => (
  <h3 className={cn('card__title', className)} {...props} />
);
export const CardDescription = ({ className, ...props }: HTMLAttributes<HTMLParagraphElement>) => (
  <p className={cn('card__description', className)} {...props} />
);
export const CardContent = ({ className, ...props }: HTMLAttributes<HTMLDivElement>) => (
  <div className={cn('card__content', className)} {...props} />
);
export const CardFooter = ({ className, ...props }: HTMLAttributes<HTMLDivElement>) => (
  <div className={cn('card__footer', className)} {...props} />
);

const PANEL_WIDTHS = { sm: '24rem', md: '28rem', lg: '32rem', xl: '36rem', '4xl': '56rem', '7xl': '80rem' } as const;
const PANEL_PADDING = { sm: '24px', md: '32px', lg: '40px' } as const;

export interface PagePanelProps extends HTMLAttributes<HTMLDivElement> {
  maxWidth?: keyof typeof PANEL_WIDTHS;
  padding?: keyof typeof PANEL_PADDING;
  variant?: 'surface' | 'elevated';
  center?: boolean;
}

export function PagePanel({ maxWidth = '7xl', padding = 'md', variant = 'surface', center = false, className, style, ...props }: PagePanelProps) {
  return (
    <div
      className={cn('page-panel', `page-panel--${variant}`, center && 'page-panel--center', className)}
      style={{ maxWidth: PANEL_WIDTHS[maxWidth], padding: PANEL_PADDING[padding], ...style }}
      {...props}
    />
  );
}
