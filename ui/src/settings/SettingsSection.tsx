import type { ReactNode } from 'react';
import { cn } from '@/lib/cn';

export function SettingsSection({ title, description, children, className }: { title: ReactNode; description?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <section className={cn('settings-section', className)}>
      <h3 className="h4">{title}</h3>
      {description ? <p className="muted settings-section__description">{description}</p> : null}
      <div className="settings-section__body">{children}</div>
    </section>
  );
}
