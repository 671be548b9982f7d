import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { ArrowDown, ArrowUp, ArrowUpDown, Ellipsis, Funnel, Pencil, Plus, Search, Trash2, Users } from 'lucide-react';
import { useEffect, useMemo, useState, type MouseEvent } from 'react';
import { Button, Card, ConfirmDialog, EmptyState, FilterChip, Input, PageHeader, Skeleton, StatusPill, TEXT_LIMITS } from '@/components/ui';
import { formatDateShort } from '@/i18n/dates';
import { localeFor } from '@/i18n/i18n';
import { patientDisplayName, usePatientNameOrder } from '@/i18n/names';
import { useLanguage, useT } from '@/i18n/react';
import { screenShortcutAllowed } from '@/lib/shortcuts';
import { usePatientList, usePatientMutations } from './data';
import { headerCounts, pageOf, sortPatients, type SortColumn, type SortDirection } from './list';
import { PatientAvatar } from './PatientAvatar';
import type { PatientListItem } from './types';

export const SEARCH_DEBOUNCE_MS = 200;

export interface PatientListProps {
  onAdd: () => void;
  onOpen: (id: string) => void;
  onEdit: (id: string) => void;
}

interface DeleteTarget {
  id: string;
  name: string;
  count: number;
}

// Elements whose double click is their own, not the row's.
const OWN_DOUBLE_CLICK = 'button, input, select, textarea, a, [role="button"], [role="menuitem"]';

export function PatientList({ onAdd, onOpen, onEdit }: PatientListProps) {
  const t = useT();
  const language = useLanguage();
  const [order] = usePatientNameOrder();
  const [rawSearch, setRawSearch] = useState('');
  const [search, setSearch] = useState('');
  const [sortColumn, setSortColumn] = useState<SortColumn>('name');
  const [direction, setDirection] = useState<SortDirection>('asc');
  const [pageIndex, setPageIndex] = useState(0);
  const [remainingOnly, setRemainingOnly] = useState(false);
  const [withoutPortal, setWithoutPortal] = useState(false);
  const [toDelete, setToDelete] = useState<DeleteTarget | null>(null);
  const { deletePatient, isDeleting } = usePatientMutations();

  useEffect(() => {
    const timer = window.setTimeout(() => setSearch(rawSearch), SEARCH_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [rawSearch]);

  useEffect(() => setPageIndex(0), [rawSearch, sortColumn, direction, order, remainingOnly, withoutPortal]);

  // The platform's command key with "n" starts a new patient, unless the
  // key was already taken, the practitioner is typing or a dialog is open.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const command = /mac/i.test(navigator.platform) ? event.metaKey : event.ctrlKey;
      if (!command || event.key.toLowerCase() !== 'n' || !screenShortcutAllowed(event)) return;
      event.preventDefault();
      onAdd();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [onAdd]);

  const { rows: loaded, isLoading } = usePatientList(search, remainingOnly);
  const filtered = useMemo(() => (withoutPortal ? loaded.filter((row) => !row.has_portal_space) : loaded), [loaded, withoutPortal]);
  const sorted = useMemo(
    () => sortPatients(filtered, sortColumn, direction, order, localeFor(language)),
    [filtered, sortColumn, direction, order, language],
  );
  const page = pageOf(sorted, pageIndex);
  const counts = headerCounts(filtered);
  const anyFilter = rawSearch.trim() !== '' || remainingOnly || withoutPortal;

  const sortBy = (column: SortColumn) => {
    if (column === sortColumn) setDirection(direction === 'asc' ? 'desc' : 'asc');
    else {
      setSortColumn(column);
      setDirection('asc');
    }
  };

  const onRowDoubleClick = (event: MouseEvent<HTMLTableRowElement>, id: string) => {
    if ((event.target as HTMLElement).closest(OWN_DOUBLE_CLICK)) return;
    onOpen(id);
  };

  const confirmDelete = async () => {
    if (!toDelete) return;
    if (await deletePatient(toDelete.id)) setToDelete(null);
  };

  return (
    <div className="patient-list">
      <PageHeader
        title={t('patients.list.title')}
        description={
          isLoading ? <span data-testid="skeleton" className="skeleton patient-list__count-skeleton" /> : t('patients.list.header.count', counts)
        }
        actions={
          <Button onClick={onAdd}>
            <Plus aria-hidden="true" />
            {t('patients.section.add')}
          </Button>
        }
      />
      <Card padding="compact" className="patient-list__card">
        <div className="patient-list__toolbar">
          <div className="patient-list__search">
            <Search aria-hidden="true" />
            <Input
              type="search"
              aria-label={t('patients.list.search_placeholder')}
              placeholder={t('patients.list.search_placeholder')}
              maxLength={TEXT_LIMITS.searchQuery}
              value={rawSearch}
              onChange={(event) => setRawSearch(event.target.value)}
            />
          </div>
          <div className="patient-list__chips">
            <FilterChip
              icon={Funnel}
              label={t('patients.list.filter.remaining_mutuelle')}
              selected={remainingOnly}
              onToggle={() => setRemainingOnly(!remainingOnly)}
            />
            <FilterChip
              icon={Funnel}
              label={t('patients.list.filter.no_portal_space')}
              selected={withoutPortal}
              onToggle={() => setWithoutPortal(!withoutPortal)}
            />
          </div>
        </div>

        {isLoading ? (
          <div className="patient-list__loading" aria-busy="true">
            {Array.from({ length: 5 }, (_, i) => (
              <Skeleton key={i} className="patient-list__skeleton-row" />
            ))}
          </div>
        ) : page.total === 0 ? (
          anyFilter ? (
            <EmptyState
              icon={Users}
              title={t('patients.list.empty.filtered.title')}
              description={t('patients.list.empty.filtered.description')}
            />
          ) : (
            <EmptyState
              icon={Users}
              size="lg"
              tone="primary"
              title={t('patients.list.empty.title')}
              description={t('patients.list.empty.description')}
              action={{ label: t('patients.list.empty.cta'), onClick: onAdd }}
            />
          )
        ) : (
          <>
            <table className="list-table patient-table">
              <thead>
                <tr>
                  <SortHeader column="name" label={t('patients.list.column.name')} active={sortColumn} direction={direction} onSort={sortBy} />
                  <SortHeader
                    column="last_session"
                    label={t('patients.list.column.last_session')}
                    active={sortColumn}
                    direction={direction}
                    onSort={sortBy}
                  />
                  <th scope="col" className="patient-table__actions-head">
                    <span className="sr-only">{t('patients.list.column.actions')}</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {page.rows.map((row) => (
                  <PatientRow
                    key={row.id}
                    row={row}
                    name={patientDisplayName(row, order)}
                    language={language}
                    onOpen={onOpen}
                    onEdit={onEdit}
                    onDelete={(target) => setToDelete(target)}
                    onDoubleClick={onRowDoubleClick}
                  />
                ))}
              </tbody>
            </table>
            <div className="patient-list__pagination">
              <p className="caption tabular-nums">{t('patients.list.pagination.range', { from: page.from, to: page.to, total: page.total })}</p>
              <div className="row">
                <p className="caption tabular-nums">{t('patients.list.pagination.page', { page: page.pageIndex + 1, total: page.pageCount })}</p>
                <Button variant="outline" size="sm" disabled={page.pageIndex === 0} onClick={() => setPageIndex(page.pageIndex - 1)}>
                  {t('common.prev')}
                </Button>
                <Button
                  variant="outline"
                  size="sm"
                  disabled={page.pageIndex >= page.pageCount - 1}
                  onClick={() => setPageIndex(page.pageIndex + 1)}
                >
                  {t('common.next')}
                </Button>
              </div>
            </div>
          </>
        )}
      </Card>

      <ConfirmDialog
        open={toDelete !== null}
        variant="destructive"
        title={t('patients.list.delete.title')}
        description={toDelete ? t('patients.list.delete.confirm_named', { name: toDelete.name, count: toDelete.count }) : undefined}
        confirmLabel={t('common.delete')}
        cancelLabel={t('common.cancel')}
        isConfirming={isDeleting}
        onConfirm={() => void confirmDelete()}
        onCancel={() => {
          if (!isDeleting) setToDelete(null);
        }}
      />
    </div>
  );
}

interface SortHeaderProps {
  column: SortColumn;
  label: string;
  active: SortColumn;
  direction: SortDirection;
  onSort: (column: SortColumn) => void;
}

function SortHeader({ column, label, active, direction, onSort }: SortHeaderProps) {
  const t = useT();
  const sorted = column === active;
  const next = sorted && direction === 'asc' ? 'desc' : 'asc';
  const Icon = !sorted ? ArrowUpDown : direction === 'asc' ? ArrowUp : ArrowDown;
  return (
    <th scope="col" aria-sort={!sorted ? 'none' : direction === 'asc' ? 'ascending' : 'descending'} className={`patient-table__head--${column}`}>
      <button
        type="button"
        className="patient-table__sort"
        aria-label={t('patients.list.sort.aria', { column: label, direction: t(`patients.list.sort.${next}`) })}
        onClick={() => onSort(column)}
      >
        {label}
        <Icon aria-hidden="true" className={sorted ? undefined : 'muted'} />
      </button>
    </th>
  );
}

interface PatientRowProps {
  row: PatientListItem;
  name: string;
  language: string;
  onOpen: (id: string) => void;
  onEdit: (id: string) => void;
  onDelete: (target: DeleteTarget) => void;
  onDoubleClick: (event: MouseEvent<HTMLTableRowElement>, id: string) => void;
}

function PatientRow({ row, name, language, onOpen, onEdit, onDelete, onDoubleClick }: PatientRowProps) {
  const t = useT();
  const id = String(row.id);
  return (
    <tr className="patient-table__row" onDoubleClick={(event) => onDoubleClick(event, id)}>
      <td className="patient-table__name-cell">
        <div className="patient-table__identity">
          <PatientAvatar id={id} patient={row} />
          <div className="patient-table__name-block">
            <button type="button" className="patient-table__name" title={name} onClick={() => onOpen(id)}>
              {name}
            </button>
            <div className="patient-table__pills">
              {row.session_count > 1 ? (
                <StatusPill tone="success" size="sm" dot>
                  {t('patients.list.status.active')}
                </StatusPill>
              ) : (
                <StatusPill tone="neutral" size="sm">
                  {t('patients.list.status.new')}
                </StatusPill>
              )}
              {row.remaining_mutuelle > 0 ? (
                <StatusPill tone="warning" size="sm">
                  {t('patients.list.badge.mutuelle', { count: row.remaining_mutuelle })}
                </StatusPill>
              ) : null}
            </div>
          </div>
        </div>
      </td>
      <td className="patient-table__date tabular-nums">{row.last_session_date ? formatDateShort(row.last_session_date, language) : ''}</td>
      <td className="patient-table__actions">
        <div className="patient-table__actions-inner">
          <Button variant="ghost" size="sm" aria-label={t('patients.list.actions.open', { name })} onClick={() => onOpen(id)}>
            {t('patients.list.actions.open_label')}
          </Button>
          <DropdownMenu.Root modal={false}>
            <DropdownMenu.Trigger asChild>
              <Button variant="ghost" size="icon" aria-label={t('patients.list.actions.more')} data-patient-actions={id}>
                <Ellipsis aria-hidden="true" />
              </Button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content className="menu" align="end" sideOffset={4}>
                <DropdownMenu.Item className="menu__item" onSelect={() => onEdit(id)}>
                  <Pencil aria-hidden="true" />
                  {t('patients.section.edit')}
                </DropdownMenu.Item>
                <DropdownMenu.Item
                  className="menu__item menu__item--destructive"
                  onSelect={() => onDelete({ id, name, count: row.session_count })}
                >
                  <Trash2 aria-hidden="true" />
                  {t('patients.list.actions.delete')}
                </DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </div>
      </td>
    </tr>
  );
}
