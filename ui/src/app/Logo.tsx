import { cn } from '@/lib/cn';

// The product's mark and its horizontal form (mark and name). Drawn inline
// so that it stays sharp at any size and follows the tokens.
function Mark({ size }: { size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect width="32" height="32" rx="9" fill="hsl(var(--brand-teal))" />
      <path
        d="M8.5 23.2c0-8.6 5.9-14.4 15-14.4.4 8.8-5 14.9-13.2 14.9-.7 0-1.3-.2-1.8-.5z"
        fill="hsl(var(--brand-mint))"
      />
      <path d="M10.3 22.2c2.8-4.4 6.2-7.8 10.4-10.4" stroke="hsl(var(--brand-teal))" strokeWidth="1.6" strokeLinecap="round" fill="none" />
      <circle cx="23.6" cy="23.4" r="2.6" fill="hsl(var(--brand-orange))" />
    </svg>
  );
}

export interface LogoProps {
  variant?: 'horizontal' | 'mark';
  height?: number;
  alt: string;
  className?: string;
}

export function Logo({ variant = 'horizontal', height = 32, alt, className }: LogoProps) {
  return (
    <span role="img" aria-label={alt} className={cn('logo', className)} style={{ height }}>
      <Mark size={height} />
      {variant === 'horizontal' ? (
        <span className="logo__name" aria-hidden="true" style={{ fontSize: Math.round(height * 0.62) }}>
          Tol<span className="logo__accent">Varin</span>
        </span>
      ) : null}
    </span>
  );
}
