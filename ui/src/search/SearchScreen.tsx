import { Search } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { searchApi } from '@/api/search';
import { PagePanel } from '@/components/ui';
import { useLanguage, useT } from '@/i18n/react';
import { useNavigationStore } from '@/stores/navigation';
import { Highlighted } from './Highlighted';
import { queryIsLongEnough, toSearchItems, type SearchItem } from './items';
import { useOpenSearchItem } from './openItem';

// "/search": every result of the query the top bar left in the navigation
// store, patients first, then note passages, those found by meaning marked.
export function SearchScreen() {
  const t = useT();
  const language = useLanguage();
  const query = useNavigationStore((s) => s.searchQuery);
  const openItem = useOpenSearchItem();
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState(false);
  const [items, setItems] = useState<SearchItem[]>([]);
  const request = useRef(0);

  useEffect(() => {
    const number = ++request.current;
    setError(false);
    if (!queryIsLongEnough(query)) {
      setItems([]);
      setLoading(false);
      return;
    }
    setLoading(true);
    searchApi
      .global(query)
      .then((answer) => {
        if (number === request.current) setItems(toSearchItems(answer, language));
      })
      .catch(() => {
        if (number !== request.current) return;
        setError(true);
        setItems([]);
      })
      .finally(() => {
        if (number === request.current) setLoading(false);
      });
  }, [query, language]);

  const patients = items.filter((i) => i.kind === 'patient');
  const notes = items.filter((i) => i.kind === 'note');
  return (
    <div className="screen">
      <PagePanel className="search-results">
        <div className="search-results__heading">
          <Search width={20} height={20} aria-hidden="true" />
          <h1 className="h3">{t('search.results.title')}</h1>
          <span className="muted caption">— “{query}”</span>
        </div>
        {loading ? <p className="muted">{t('search.global.loading')}</p> : null}
        {error ? <p className="search-results__error">{t('search.global.error')}</p> : null}
        {!loading && !error && items.length === 0 ? <p className="muted">{t('search.global.empty')}</p> : null}
        {!loading && !error && patients.length > 0 ? (
          <section aria-labelledby="search-results-patients">
            <h2 id="search-results-patients" className="search-results__section">
              {t('search.results.patients_section')}
            </h2>
            <ul className="search-results__list">
              {patients.map((item) => (
                <li key={`p-${item.id}`}>
                  <button type="button" className="search-results__item" onClick={() => void openItem(item)}>
                    <span className="search-results__label">
                      <Highlighted text={item.label} query={query} />
                    </span>
                    {item.snippet ? (
                      <span className="search-results__snippet">
                        <Highlighted text={item.snippet} query={query} />
                      </span>
                    ) : null}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        {!loading && !error && notes.length > 0 ? (
          <section aria-labelledby="search-results-notes">
            <h2 id="search-results-notes" className="search-results__section">
              {t('search.results.notes_section')}
            </h2>
            <ul className="search-results__list">
              {notes.map((item, index) => (
                <li key={`n-${item.id}-${index}`}>
                  <button type="button" className="search-results__item" onClick={() => void openItem(item)}>
                    <span className="search-results__label">
                      <Highlighted text={item.label} query={query} />
                      {item.matchSource !== 'lexical' ? (
                        <span className="search-results__chip">
                          {t(item.matchSource === 'semantic' ? 'search.global.semantic_badge' : 'search.global.hybrid_badge')}
                        </span>
                      ) : null}
                    </span>
                    <span className="search-results__snippet">
                      <Highlighted text={item.snippet} query={query} />
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
      </PagePanel>
    </div>
  );
}
