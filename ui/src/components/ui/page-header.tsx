import type { ReactNode } from 'react';

export interface PageHeaderProps {
  title: ReactNode;
  description?: ReactNode;
  meta?: ReactNode;
  actions?: ReactNode;
  // A header inside a screen that already has its title (a settings tab)
  // heads a section: one level-one heading per page.
  level?: 1 | 2;
}

export function PageHeader({ title, description, meta, actions, level = 1 }: PageHeaderProps) {
  const Heading = level === 1 ? 'h1' : 'h2';
  return (
    <header className="page-header">
      <div className="page-header__text">
        <Heading className="page-header__title">{title}</Heading>
        {description ? <p className="page-header__description">{description}</p> : null}
      </div>
      {meta}
      {actions ? <div className="page-header__actions">{actions}</div> : null}
    </header>
  );
}
