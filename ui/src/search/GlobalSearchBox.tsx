import { Search } from 'lucide-react';
import { forwardRef, useCallback, useEffect, useImperativeHandle, useRef, useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import { searchApi } from '@/api/search';
import { useLanguage, useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { useNavigationStore } from '@/stores/navigation';
import { Highlighted } from './Highlighted';
import { queryIsLongEnough, toSearchItems, type SearchItem } from './items';
import { useOpenSearchItem } from './openItem';

const DEBOUNCE_MS = 250;
const SHOWN = 5;
export const LISTBOX_ID = 'global-search-listbox';
const optionId = (index: number) => `global-search-option-${index}`;

export interface GlobalSearchBoxHandle {
  focus: () => void;
}

interface Props {
  // The small dialog of narrow windows: the field takes the focus at once.
  inDialog?: boolean;
  // Called once a result or "view all" was chosen.
  onDone?: () => void;
}

// The top bar's search: patients and notes as one types (after a pause of
// 250 ms, from 2 characters), the first five in a list under the field, the
// rest on the results screen.
export const GlobalSearchBox = forwardRef<GlobalSearchBoxHandle, Props>(function GlobalSearchBox({ inDialog = false, onDone }, ref) {
  const t = useT();
  const language = useLanguage();
  const navigate = useNavigate();
  const setSearchQuery = useNavigationStore((s) => s.setSearchQuery);
  const openItem = useOpenSearchItem();
  const rootRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const request = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const [query, setQuery] = useState('');
  const [open, setOpen] = useState(false);
  const [loading, setLoading] = useState(false);
  const [finished, setFinished] = useState(false);
  const [error, setError] = useState(false);
  const [items, setItems] = useState<SearchItem[]>([]);
  const [active, setActive] = useState(-1);

  useImperativeHandle(ref, () => ({ focus: () => inputRef.current?.focus() }), []);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const shown = items.slice(0, SHOWN);

  const run = useCallback(
    (text: string) => {
      if (timer.current) clearTimeout(timer.current);
      const number = ++request.current;
      setError(false);
      setFinished(false);
      if (!queryIsLongEnough(text)) {
        setItems([]);
        setLoading(false);
        setActive(-1);
        return;
      }
      setLoading(true);
      timer.current = setTimeout(() => {
        searchApi
          .global(text)
          .then((answer) => {
            if (number !== request.current) return;
            setItems(toSearchItems(answer, language));
            setActive(-1);
          })
          .catch(() => {
            if (number !== request.current) return;
            setItems([]);
            setError(true);
          })
          .finally(() => {
            if (number !== request.current) return;
            setLoading(false);
            setFinished(true);
            // An answer that comes once the focus has left opens nothing.
            if (rootRef.current?.contains(document.activeElement)) setOpen(true);
          });
      }, DEBOUNCE_MS);
    },
    [language],
  );

  const reset = () => {
    if (timer.current) clearTimeout(timer.current);
    ++request.current;
    setQuery('');
    setItems([]);
    setLoading(false);
    setFinished(false);
    setError(false);
    setActive(-1);
    setOpen(false);
  };

  const choose = (item: SearchItem) => {
    reset();
    onDone?.();
    void openItem(item);
  };

  const seeAll = () => {
    setSearchQuery(query);
    reset();
    onDone?.();
    navigate('/search');
  };

  // A press outside the field and its list closes the list.
  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      if (rootRef.current && !rootRef.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointerDown);
    return () => document.removeEventListener('pointerdown', onPointerDown);
  }, [open]);

  useEffect(() => {
    if (active < 0) return;
    document.getElementById(optionId(active))?.scrollIntoView?.({ block: 'nearest' });
  }, [active]);

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      reset();
      inputRef.current?.blur();
      if (inDialog) onDone?.();
      return;
    }
    if (!open || shown.length === 0) return;
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      setActive((i) => (i + 1) % shown.length);
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setActive((i) => (i <= 0 ? shown.length - 1 : i - 1));
    } else if (event.key === 'Enter' && active >= 0 && shown[active]) {
      event.preventDefault();
      choose(shown[active]);
    }
  };

  const short = !queryIsLongEnough(query);
  const listShown = open;
  let body;
  if (short) body = <p className="global-search__hint">{t('search.global.min_chars')}</p>;
  else if (loading) body = <p className="global-search__hint">{t('search.global.loading')}</p>;
  else if (error) body = <p className="global-search__error">{t('search.global.error')}</p>;
  else if (finished && items.length === 0) body = <p className="global-search__hint">{t('search.global.empty')}</p>;

  return (
    <div
      ref={rootRef}
      className={cn('global-search', inDialog && 'global-search--dialog')}
      // The focus going elsewhere in the page (Tab, Shift+Tab) closes the
      // list, as a press outside does: it would cover what the focus went to.
      // (The window losing the focus, or the box hidden, is no such move.)
      onBlur={(event) => {
        const to = event.relatedTarget;
        if (to instanceof Node && !event.currentTarget.contains(to)) setOpen(false);
      }}
    >
      <Search width={16} height={16} className="global-search__icon" aria-hidden="true" />
      <input
        ref={inputRef}
        type="search"
        role="combobox"
        className="global-search__input"
        placeholder={t('search.global.placeholder')}
        aria-label={t('search.global.placeholder')}
        aria-expanded={listShown}
        aria-controls={LISTBOX_ID}
        aria-autocomplete="list"
        aria-activedescendant={active >= 0 ? optionId(active) : undefined}
        maxLength={200}
        autoFocus={inDialog}
        value={query}
        onFocus={() => setOpen(true)}
        onChange={(event) => {
          setQuery(event.target.value);
          setOpen(true);
          run(event.target.value);
        }}
        onKeyDown={onKeyDown}
      />
      {listShown ? (
        <div className="global-search__panel">
          {body}
          <ul id={LISTBOX_ID} role="listbox" aria-label={t('search.global.placeholder')} className="global-search__list">
            {!body
              ? shown.map((item, index) => (
                  <li
                    key={`${item.kind}-${item.id}-${index}`}
                    id={optionId(index)}
                    role="option"
                    aria-selected={index === active}
                    className={cn('global-search__option', index === active && 'global-search__option--active')}
                    onMouseEnter={() => setActive(index)}
                    onMouseDown={(event) => event.preventDefault()}
                    onClick={() => choose(item)}
                  >
                    <span className="global-search__badge">
                      {t(item.kind === 'patient' ? 'search.global.filter.patients' : 'search.global.filter.notes')}
                    </span>
                    <span className="global-search__text">
                      <span className="global-search__label">
                        <Highlighted text={item.label} query={query} />
                      </span>
                      {item.kind === 'note' && item.snippet ? (
                        <span className="global-search__snippet">
                          <Highlighted text={item.snippet} query={query} />
                        </span>
                      ) : null}
                    </span>
                  </li>
                ))
              : null}
          </ul>
          {!body && items.length > SHOWN ? (
            <button type="button" className="global-search__see-all" onMouseDown={(e) => e.preventDefault()} onClick={seeAll}>
              {t('search.global.see_all')}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
});
