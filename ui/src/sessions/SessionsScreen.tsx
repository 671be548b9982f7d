import { CalendarPlus, CircleAlert, Filter, Plus, SearchX, Upload } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useSessionsTour } from '@/onboarding/tours';
import { invoicesApi } from '@/api/invoices';
import { sessionsApi } from '@/api/sessions';
import { Button, ConfirmDialog, EmptyState, PageHeader, SkeletonGroup, toast } from '@/components/ui';
import { AppointmentImportWizard } from '@/imports/AppointmentImportWizard';
import { TransactionImportWizard } from '@/imports/TransactionImportWizard';
import { usePatientNameOrder } from '@/i18n/names';
import { t as translateNow } from '@/i18n/i18n';
import { useT } from '@/i18n/react';
import { screenShortcutAllowed } from '@/lib/shortcuts';
import { useDatabaseLockStore } from '@/stores/databaseLock';
import { InvoiceGenerationDialogs } from '@/invoices/BillingDialogs';
import { rowsOfSessions } from '@/invoices/billing';
import { InvoiceEmailDialogs } from '@/invoices/EmailDialogs';
import { reviewUnlistedInvoice, useInvoiceEmailActions } from '@/invoices/useInvoiceEmailActions';
import { PortalDepositDialog, depositTargetOf, usePortalDeposit } from '@/invoices/portalDeposit';
import { useInvoiceGeneration } from '@/invoices/useInvoiceGeneration';
import { useTariffs } from '@/tariffs/useTariffs';
import { bulkStatusOptions, compatibleBulkTariffs } from './bulk';
import { SessionBulkBar } from './SessionBulkBar';
import { SessionFilters } from './SessionFilters';
import { SessionFormDialog } from './SessionFormDialog';
import { SessionCards, SessionTable, type RowHandlers } from './SessionRows';
import {
  emptySessionFilters,
  hasAnyFilter,
  isSessionInvoiced,
  sessionListSearchParams,
  toSessionListSearch,
  type SessionFilterState,
  type SessionListSearch,
  type SortBy,
  type SortOrder,
} from './sessionList';
import { useAllPatients, usePaymentMethods } from './queries';
import type { SessionListItem } from './types';
import { useSessionBulkActions } from './useSessionBulkActions';
import { useListForm } from './useListForm';
import { useSessionForm } from './useSessionForm';
import { useSessionList } from './useSessionList';
import { useSessionSelection } from './useSessionSelection';
import './sessions.css';

// Opens a row in the edit dialog; an invoiced row (its menu entry is
// disabled, but the list may be older than the row) is refused with a toast.
export function editRow(row: SessionListItem, handleEdit: (sessionId: string) => unknown): void {
  if (isSessionInvoiced(row)) {
    toast.error(translateNow('sessions.actions.edit_invoiced_locked'));
    return;
  }
  void handleEdit(String(row.session_id));
}

export interface SessionsScreenProps {
  initialAction?: 'create' | 'import';
  initialPatientId?: string;
  titleKey?: string;
  subtitleKey?: string;
  showAddButton?: boolean;
  initialFilters?: Partial<SessionFilterState>;
  initialSortBy?: SortBy;
  initialSortOrder?: SortOrder;
  initialPage?: number;
  initialShowAdvancedFilters?: boolean;
  fixedBillingStatus?: string | null;
  onSearchParamsChange?: (search: SessionListSearch) => void;
}

// The practitioner's working list of sessions.
export function SessionsScreen({
  initialAction,
  initialPatientId,
  titleKey = 'sessions.title',
  subtitleKey,
  showAddButton = true,
  initialFilters,
  initialSortBy,
  initialSortOrder,
  initialPage,
  initialShowAdvancedFilters,
  fixedBillingStatus = null,
  onSearchParamsChange,
}: SessionsScreenProps) {
  const t = useT();
  const [nameOrder] = usePatientNameOrder();
  const { patients, isLoading: patientsLoading } = useAllPatients();
  const { tariffs, isLoading: tariffsLoading } = useTariffs();
  const paymentMethods = usePaymentMethods();

  const list = useSessionList({
    initialFilters,
    fixedBillingStatus,
    initialSortBy,
    initialSortOrder,
    initialPage,
    initialShowAdvancedFilters,
  });
  const rows = useMemo(() => list.data?.items ?? [], [list.data]);
  const listForm = useListForm();
  const total = list.data?.total ?? 0;
  // The list's own tour, once it shows sessions (not on the billing screen).
  useSessionsTour(!fixedBillingStatus && rows.length > 0, listForm.showTable);
  const selection = useSessionSelection(total);
  const form = useSessionForm({ patients, tariffs });
  const [resetConfirmOpen, setResetConfirmOpen] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  const [transactionImportOpen, setTransactionImportOpen] = useState(false);

  const billing = useInvoiceGeneration(selection.clearSelectionScope);
  const bulk = useSessionBulkActions({
    selectedSessions: selection.selectedSessions,
    excludedSessions: selection.excludedSessions,
    selectionScope: selection.selectionScope,
    resolveAllFilteredIds: list.resolveAllFilteredIds,
    listItems: rows,
    patients,
    tariffs,
    onSelectionCleared: selection.clearSelectionScope,
  });

  const email = useInvoiceEmailActions({
    selectedSessions: selection.selectedSessions,
    excludedSessions: selection.excludedSessions,
    selectionScope: selection.selectionScope,
    resolveAllFilteredIds: list.resolveAllFilteredIds,
  });
  // One e-mail per patient over the targets (every filtered session when
  // nothing is ticked).
  const sendSelection = () =>
    email
      .openEmailAssistant(undefined, 'single_email_per_patient')
      .catch(() => toast.error(translateNow('sessions.actions.send_email_error')));

  const deposit = usePortalDeposit();
  // The selected sessions: the ticked ones, or every filtered session but
  // the unticked ones.
  const selectedIds = async () =>
    selection.selectionScope === 'explicit'
      ? [...selection.selectedSessions]
      : list.resolveAllFilteredIds(selection.excludedSessions);
  const depositSelection = async () => {
    const ids = await selectedIds();
    if (ids.length > 0) await deposit.requestBulkDeposit(ids);
  };

  // The rows to bill: every filtered session but the unticked ones (the rows
  // read while resolving them), or every ticked session, on this page or on
  // another one.
  const billSelection = async () => {
    if (selection.selectionScope === 'explicit') {
      await billing.openPrompt(
        await rowsOfSessions(selection.selectedSessions, rows, (id) => sessionsApi.getProfile(String(id))),
      );
      return;
    }
    const { rows: filtered } = await list.resolveAllFiltered(selection.excludedSessions);
    await billing.openPrompt(filtered, 'all_filtered', selection.excludedSessions.size);
  };

  // The address mirrors the list state, from the first render on (so a
  // start action of the address is consumed once).
  const { filters, sortBy, sortOrder, page } = list;
  const notify = useRef(onSearchParamsChange);
  notify.current = onSearchParamsChange;
  useEffect(() => {
    notify.current?.(toSessionListSearch(filters, sortBy, sortOrder, page));
  }, [filters, sortBy, sortOrder, page]);

  // The start action, once per mount, as soon as the data can be read (the
  // screen may first show behind the start gate) and the patients and
  // tariffs the form starts from have arrived.
  const unlocked = useDatabaseLockStore((s) => s.isDatabaseUnlocked);
  const ready = unlocked && !patientsLoading && !tariffsLoading;
  const started = useRef(false);
  const { handleAdd } = form;
  useEffect(() => {
    if (started.current || !ready) return;
    started.current = true;
    if (initialAction === 'create') handleAdd(initialPatientId ?? null);
    if (initialAction === 'import') setImportOpen(true);
  }, [ready, initialAction, initialPatientId, handleAdd]);

  // Ctrl+N (Cmd+N) opens the create dialog, outside text fields and never
  // over an open dialog (it would reset the form being filled).
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() !== 'n' || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
      if (!screenShortcutAllowed(event)) return;
      event.preventDefault();
      handleAdd();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [handleAdd]);

  const patientsById = form.patientsById;
  const nameOf = useCallback(
    (row: SessionListItem) => {
      const patient = patientsById.get(String(row.patient_id));
      if (!patient) return row.patient_display_name;
      const parts = nameOrder === 'last_first' ? [patient.last_name, patient.first_name] : [patient.first_name, patient.last_name];
      const name = parts.filter((p) => (p ?? '').trim() !== '').join(' ');
      return name === '' ? row.patient_display_name : name;
    },
    [patientsById, nameOrder],
  );

  const selectedPageRows = useMemo(
    () => rows.filter((row) => selection.selectedSessions.has(row.session_id)),
    [rows, selection.selectedSessions],
  );
  const bulkTariffs = useMemo(
    () => compatibleBulkTariffs(tariffs, selection.selectionScope, selectedPageRows),
    [tariffs, selection.selectionScope, selectedPageRows],
  );
  const statusOptions = useMemo(() => bulkStatusOptions(selectedPageRows), [selectedPageRows]);

  // A session opens on its own page with the list as it stands (the fixed
  // billing status of the billing screen included), so that its Back button
  // returns to this list.
  const navigate = useNavigate();
  const profileSearch = useMemo(
    () =>
      sessionListSearchParams(
        toSessionListSearch({ ...filters, billingStatus: fixedBillingStatus ?? filters.billingStatus }, sortBy, sortOrder, page),
      ).toString(),
    [filters, fixedBillingStatus, sortBy, sortOrder, page],
  );
  const onOpen = useCallback(
    (row: SessionListItem) => {
      Promise.resolve(navigate({ pathname: `/sessions/${row.session_id}`, search: profileSearch })).catch(() => {});
    },
    [navigate, profileSearch],
  );

  const { handleEdit, openConfirmDelete } = form;
  const onEdit = useCallback((row: SessionListItem) => editRow(row, handleEdit), [handleEdit]);
  const onDelete = useCallback((row: SessionListItem) => openConfirmDelete(String(row.session_id)), [openConfirmDelete]);
  // The row billed alone; an invoiced row is billed again. One generation
  // at a time.
  const openPrompt = billing.openPrompt;
  const billingInProgress = billing.generating;
  const onBill = useCallback(
    (row: SessionListItem) => {
      if (billingInProgress) return;
      void openPrompt([row], 'explicit', 0, isSessionInvoiced(row) ? 'regenerate' : 'bill');
    },
    [openPrompt, billingInProgress],
  );
  // An invoiced row opens its invoice; another row is billed alone.
  const onInvoice = useCallback(
    (row: SessionListItem) => {
      if (isSessionInvoiced(row)) {
        invoicesApi.openFile(String(row.session_id)).catch(() => toast.error(translateNow('sessions.actions.open_invoice_error')));
      } else {
        void openPrompt([row]);
      }
    },
    [openPrompt],
  );
  // The preview's invoice: the listed row's, else the file of a session of
  // another page, else the billing prompt for that session.
  const reviewInvoice = (sessionId: number) => {
    const row = rows.find((r) => r.session_id === sessionId);
    if (row) onInvoice(row);
    else void reviewUnlistedInvoice(sessionId, (found) => void openPrompt([found]));
  };
  const { handleSendInvoiceEmail, sendInProgressIds } = email;
  const onSendEmail = useCallback((row: SessionListItem) => void handleSendInvoiceEmail(row), [handleSendInvoiceEmail]);
  const requestDeposit = deposit.requestDeposit;
  const onDeposit = useCallback((row: SessionListItem) => void requestDeposit(depositTargetOf(row)), [requestDeposit]);
  const handlers: RowHandlers = useMemo(
    () => ({
      isSelected: selection.isSessionSelected,
      onToggle: selection.toggleSessionSelection,
      onEdit,
      onDelete,
      onOpen,
      onBill,
      onInvoice,
      onDeposit,
      onSendEmail,
      sendingEmail: sendInProgressIds,
      billingInProgress,
      onPaymentChange: (row, status) => void bulk.handleInlinePaymentChange(row, status),
      onModalityToggle: (row) => void bulk.handleInlineModalityToggle(row),
      onTariffChange: (row, id) => void bulk.handleInlineTariffChange(row, id),
      modalityInProgress: bulk.modalityInProgressIds,
      tariffs,
      nameOf,
    }),
    [
      selection,
      onEdit,
      onDelete,
      onOpen,
      onBill,
      onInvoice,
      onDeposit,
      onSendEmail,
      sendInProgressIds,
      billingInProgress,
      bulk,
      tariffs,
      nameOf,
    ],
  );

  const setFilter = (field: keyof SessionFilterState, value: string) => list.setFilters((f) => ({ ...f, [field]: value }));
  const resetFilters = () => {
    list.setPage(1);
    list.setFilters({ ...emptySessionFilters, billingStatus: fixedBillingStatus ?? '' });
  };
  const sortByDate = () => {
    if (list.sortBy === 'date') list.setSortOrder(list.sortOrder === 'asc' ? 'desc' : 'asc');
    else {
      list.setSortBy('date');
      list.setSortOrder('desc');
    }
  };
  const sortByPatient = () => {
    if (list.sortBy === 'patient') list.setSortOrder(list.sortOrder === 'asc' ? 'desc' : 'asc');
    else {
      list.setSortBy('patient');
      list.setSortOrder('asc');
    }
  };

  const goTo = (next: number) => list.setPage(Math.min(Math.max(1, next), Math.max(1, list.totalPages)));

  let body;
  if (list.isLoading) {
    body = <SkeletonGroup count={5} className="session-skeletons" itemClassName="session-skeleton" />;
  } else if (list.isError) {
    body = (
      <p role="alert" className="session-list__error">
        <CircleAlert aria-hidden="true" />
        {t('sessions.list.error')}
      </p>
    );
  } else if (rows.length === 0 && total === 0 && !fixedBillingStatus && !hasAnyFilter({ ...list.filters, search: list.debouncedSearch })) {
    // Nothing narrows the list and the core holds no session at all.
    body = (
      <EmptyState
        icon={CalendarPlus}
        title={t('sessions.list.empty_none.title')}
        description={t('sessions.list.empty_none.description')}
        action={showAddButton ? { label: t('sessions.add'), onClick: () => handleAdd() } : undefined}
        tone="primary"
        size="lg"
      />
    );
  } else if (rows.length === 0) {
    body = <EmptyState icon={SearchX} title={t('sessions.list.empty')} size="lg" />;
  } else {
    body = (
      <>
        <SessionBulkBar
          selectedCount={selection.selectedCount}
          compatibleBulkTariffs={bulkTariffs.tariffs}
          bulkTariffIsMixed={bulkTariffs.mixed}
          onApplyPayment={(status) => void bulk.updateSelectedPayments(status)}
          onApplyTariff={(id) => void bulk.updateSelectedTariff(id)}
          onApplyModality={(modality) => void bulk.updateSelectedModality(modality)}
          onClearSelection={selection.clearSelectionScope}
          bulkUpdating={bulk.bulkUpdating}
          selectionScope={selection.selectionScope}
          totalCount={total}
          excludedCount={selection.excludedSessions.size}
          onSelectAllFiltered={selection.selectAllFiltered}
          statusOptions={selection.selectionScope === 'explicit' ? statusOptions : undefined}
          onApplyStatus={(status) => void bulk.updateSelectedStatus(status)}
          onResetBilling={() => setResetConfirmOpen(true)}
          onBill={() => void billSelection()}
          onSendEmail={() => void sendSelection()}
          billingInProgress={billing.generating}
          onDepositToPortal={() => void depositSelection()}
        />
        {listForm.showTable ? (
          <SessionTable
            rows={rows}
            handlers={handlers}
            sortBy={list.sortBy}
            sortOrder={list.sortOrder}
            onSortDate={sortByDate}
            onSortPatient={sortByPatient}
            onToggleAll={(checked) => selection.toggleSelectAll(checked, rows.map((row) => row.session_id))}
          />
        ) : (
          <SessionCards rows={rows} handlers={handlers} />
        )}
        {list.totalPages > 1 ? (
          <nav className="pager" aria-label={t('sessions.pager.label')}>
            <Button variant="outline" size="sm" disabled={list.page <= 1} onClick={() => goTo(list.page - 1)}>
              {t('common.prev')}
            </Button>
            <span className="pager__position tabular-nums">
              {list.page}
              <span className="muted"> / {list.totalPages}</span>
            </span>
            <Button variant="outline" size="sm" disabled={list.page >= list.totalPages} onClick={() => goTo(list.page + 1)}>
              {t('common.next')}
            </Button>
          </nav>
        ) : null}
      </>
    );
  }

  return (
    <div className="screen sessions-screen">
      <PageHeader
        title={t(titleKey)}
        description={subtitleKey ? t(subtitleKey) : undefined}
        actions={
          <>
            <Button
              variant="outline"
              size="sm"
              aria-expanded={list.showAdvancedFilters}
              aria-controls="session-advanced-filters"
              onClick={() => list.setShowAdvancedFilters(!list.showAdvancedFilters)}
            >
              <Filter aria-hidden="true" />
              {list.showAdvancedFilters ? t('common.hide_filters') : t('common.show_filters')}
            </Button>
            {showAddButton ? (
              <>
                <Button variant="outline" size="sm" data-tour-id="tour-sessions-import" onClick={() => setImportOpen(true)}>
                  <Upload aria-hidden="true" />
                  {t('import.selector.title')}
                </Button>
                <Button size="sm" data-tour-id="tour-sessions-create" onClick={() => handleAdd()}>
                  <Plus aria-hidden="true" />
                  {t('sessions.add')}
                </Button>
              </>
            ) : null}
          </>
        }
      />
      <div className="stack-16 session-list-room">
        <SessionFilters
          filters={list.filters}
          onChange={setFilter}
          onReset={resetFilters}
          showAdvanced={list.showAdvancedFilters}
          fixedBillingStatus={fixedBillingStatus}
        />
        {body}
      </div>
      <SessionFormDialog controller={form} paymentMethods={paymentMethods} />
      <AppointmentImportWizard
        open={importOpen}
        onOpenChange={setImportOpen}
        onManualEntry={() => handleAdd()}
        onImportTransactions={() => setTransactionImportOpen(true)}
        tariffs={tariffs}
      />
      <TransactionImportWizard open={transactionImportOpen} onOpenChange={setTransactionImportOpen} />
      <InvoiceGenerationDialogs billing={billing} />
      <PortalDepositDialog deposit={deposit} />
      <InvoiceEmailDialogs email={email} onReviewInvoice={reviewInvoice} />
      <ConfirmDialog
        open={resetConfirmOpen}
        title={t('sessions.bulk.reset_billing.confirm_title')}
        description={t('sessions.bulk.reset_billing.confirm_desc', { count: selection.selectedCount })}
        confirmLabel={t('sessions.actions.reset_billing')}
        cancelLabel={t('common.cancel')}
        onCancel={() => setResetConfirmOpen(false)}
        onConfirm={() => {
          setResetConfirmOpen(false);
          void bulk.resetSelectedBilling();
        }}
      />
    </div>
  );
}
