import { useT } from '@/i18n/react';

// Replaces the gate while an unlock takes long (a format migration, or a
// slow key derivation): the practitioner must not close the application.
export function MigrationNotice() {
  const t = useT();
  return (
    <div className="migration-notice" role="status" aria-live="polite">
      <div className="migration-notice__ring spin" aria-hidden="true" />
      <h2 className="h2">{t('migration.title')}</h2>
      <p className="muted">{t('migration.message')}</p>
    </div>
  );
}
