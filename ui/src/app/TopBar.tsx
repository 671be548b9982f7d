import { Menu, Search } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Modal } from '@/components/ui';
import { useT } from '@/i18n/react';
import { GlobalSearchBox, type GlobalSearchBoxHandle } from '@/search/GlobalSearchBox';
import { IndexingIndicator } from '@/search/IndexingIndicator';
import '@/search/search.css';
import { Breadcrumb } from './Breadcrumb';

const WIDE = '(min-width: 1024px)';

export function TopBar({ onToggleNavigation }: { onToggleNavigation: () => void }) {
  const t = useT();
  const box = useRef<GlobalSearchBoxHandle>(null);
  const [dialogOpen, setDialogOpen] = useState(false);

  // Command-K (Control-K elsewhere) reaches the search from anywhere.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() !== 'k' || !(event.metaKey || event.ctrlKey)) return;
      event.preventDefault();
      const wide = typeof window.matchMedia !== 'function' || window.matchMedia(WIDE).matches;
      if (wide) box.current?.focus();
      else setDialogOpen(true);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);

  return (
    <header className="topbar">
      <button type="button" className="sidebar__icon-button topbar__menu" aria-label={t('shell.navigation.toggle')} onClick={onToggleNavigation}>
        <Menu width={20} height={20} aria-hidden="true" />
      </button>
      <Breadcrumb />
      <IndexingIndicator />
      <div className="topbar__search">
        <GlobalSearchBox ref={box} />
      </div>
      <button
        type="button"
        className="sidebar__icon-button topbar__search-button"
        aria-label={t('topbar.open_search')}
        onClick={() => setDialogOpen(true)}
      >
        <Search width={20} height={20} aria-hidden="true" />
      </button>
      <Modal title={t('topbar.open_search')} isOpen={dialogOpen} onClose={() => setDialogOpen(false)} size="sm" className="search-dialog">
        {dialogOpen ? <GlobalSearchBox inDialog onDone={() => setDialogOpen(false)} /> : null}
      </Modal>
    </header>
  );
}
