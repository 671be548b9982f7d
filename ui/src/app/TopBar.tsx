import { Menu } from 'lucide-react';
import { Breadcrumb } from './Breadcrumb';

export function TopBar({ onToggleNavigation }: { onToggleNavigation: () => void }) {
  return (
    <header className="topbar">
      <button type="button" className="sidebar__icon-button topbar__menu" aria-label="Toggle navigation menu" onClick={onToggleNavigation}>
        <Menu width={20} height={20} aria-hidden="true" />
      </button>
      <Breadcrumb />
    </header>
  );
}
