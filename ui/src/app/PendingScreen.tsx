import { Construction, type LucideIcon } from 'lucide-react';
import { Card, EmptyState, PageHeader } from '@/components/ui';
import { useT } from '@/i18n/react';

// The place of a screen that this version does not have yet: its title, and
// a plain statement that it is not available (no sample data).
export function PendingScreen({ titleKey, icon = Construction }: { titleKey: string; icon?: LucideIcon }) {
  const t = useT();
  return (
    <div className="screen">
      <PageHeader title={t(titleKey)} />
      <Card>
        <EmptyState icon={icon} size="lg" tone="primary" title={t('shell.pending.title')} description={t('shell.pending.description')} />
      </Card>
    </div>
  );
}
