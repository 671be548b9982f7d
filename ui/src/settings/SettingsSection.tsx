import type { ReactNode } from 'react';
import { Card } from '@/components/ui';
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

// One tab's panel of the settings screen: a card titled by the tab, with its
// subtitle and whatever the tab says beside them (`status`).
export function SettingsTabPanel({
  tab,
  title,
  subtitle,
  status,
  className,
  children,
}: {
  tab: string;
  title: ReactNode;
  subtitle: ReactNode;
  status?: ReactNode;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <Card as="section" id={`settings-panel-${tab}`} role="tabpanel" aria-labelledby={`settings-tab-${tab}`} className={className}>
      <div className="stack-8">
        <h2 className="h3">{title}</h2>
        <p className="muted">{subtitle}</p>
        {status}
      </div>
      {children}
    </Card>
  );
}
