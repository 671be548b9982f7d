import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { Ellipsis, ExternalLink, FileText, Mail, Pencil, ReceiptText, RefreshCw, Trash2, Upload, Users, Video } from 'lucide-react';
import { memo, type KeyboardEvent, type MouseEvent } from 'react';
import { Link } from 'react-router';
import { Button, Select, StatusPill } from '@/components/ui';
import { formatDateTime } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { hasDepositableInvoice, isEuroSession } from '@/invoices/portalDeposit';
import { cn } from '@/lib/cn';
import { recordMoney } from '@/money/money';
import { MoneyText } from '@/money/react';
import { compatibleTariffs } from './bulk';
import { isSessionInvoiced, sessionStatusTone, type SortBy, type SortOrder } from './sessionList';
import { useTariffOptionLabel } from './SessionFormFields';
import type { SessionListItem, SessionTariff } from './types';
import { displayTariffLabelText } from '@/tariffs/model';

// Where a patient's name leads.
export const patientDetailPath = (patientId: number | string) => `/patients/${patientId}`;

export interface RowHandlers {
  isSelected: (id: number) => boolean;
  onToggle: (id: number, checked: boolean) => void;
  onEdit: (row: SessionListItem) => void;
  onDelete: (row: SessionListItem) => void;
  // Opens the session's own page.
  onOpen: (row: SessionListItem) => void;
  // Bills the session alone (again, for an invoiced one).
  onBill?: (row: SessionListItem) => void;
  // Opens the session's invoice, or bills it when it has none.
  onInvoice?: (row: SessionListItem) => void;
  onDeposit?: (row: SessionListItem) => void;
  onSendEmail?: (row: SessionListItem) => void;
  sendingEmail?: ReadonlySet<number>;
  // An invoice generation runs: no other can start.
  billingInProgress?: boolean;
  onPaymentChange: (row: SessionListItem, status: string) => void;
  onModalityToggle: (row: SessionListItem) => void;
  onTariffChange: (row: SessionListItem, tariffId: string) => void;
  modalityInProgress: ReadonlySet<number>;
  tariffs: readonly SessionTariff[];
  nameOf: (row: SessionListItem) => string;
}

// Keeps clicks and keys on inline controls away from the row.
const stop = (event: MouseEvent | KeyboardEvent) => event.stopPropagation();

// What a double click may not open the session from: the controls inside the
// row, and anything outside it that React still bubbles through it (the row
// menu, drawn elsewhere in the page).
const ROW_CONTROLS = 'button, input, select, textarea, a, [role="button"], [role="menuitem"]';

// A double click on a row or a card opens the session, unless it landed on
// one of the row's own controls.
function openOnDoubleClick(row: SessionListItem, onOpen: (row: SessionListItem) => void) {
  return (event: MouseEvent<HTMLElement>) => {
    const target = event.target as Element;
    if (!event.currentTarget.contains(target) || target.closest(ROW_CONTROLS)) return;
    onOpen(row);
  };
}

// The row's menu, in this order: bill (or bill again), the invoice, its
// e-mail, its deposit on the portal, editing, and apart, deletion.
export const SessionRowMenu = memo(function SessionRowMenu({
  row,
  onEdit,
  onDelete,
  onBill,
  onInvoice,
  onDeposit,
  onSendEmail,
  sending = false,
  billing = false,
  outline = false,
}: {
  row: SessionListItem;
  onEdit: (row: SessionListItem) => void;
  onDelete: (row: SessionListItem) => void;
  onBill?: (row: SessionListItem) => void;
  onInvoice?: (row: SessionListItem) => void;
  onDeposit?: (row: SessionListItem) => void;
  onSendEmail?: (row: SessionListItem) => void;
  sending?: boolean;
  billing?: boolean;
  outline?: boolean;
}) {
  const t = useT();
  const invoiced = isSessionInvoiced(row);
  const euro = isEuroSession(row);
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <Button
          variant={outline ? 'outline' : 'ghost'}
          size={outline ? 'sm' : 'icon'}
          className={outline ? undefined : 'session-row__menu'}
          aria-label={t('sessions.actions.more')}
          data-tour-id={outline ? undefined : 'tour-sessions-row-menu'}
        >
          <Ellipsis aria-hidden="true" />
          {outline ? t('sessions.actions.more') : null}
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu" align="end" sideOffset={6}>
          {onBill ? (
            <DropdownMenu.Item className="menu__item" disabled={billing} onSelect={() => onBill(row)}>
              {invoiced ? <RefreshCw aria-hidden="true" /> : <ReceiptText aria-hidden="true" />}
              {billing
                ? t('sessions.actions.billing')
                : invoiced
                  ? t('sessions.actions.regenerate_invoice')
                  : t('sessions.actions.bill')}
            </DropdownMenu.Item>
          ) : null}
          {onInvoice ? (
            <DropdownMenu.Item className="menu__item" onSelect={() => onInvoice(row)}>
              <FileText aria-hidden="true" />
              {t('sessions.actions.open_invoice')}
            </DropdownMenu.Item>
          ) : null}
          {onSendEmail && invoiced ? (
            <DropdownMenu.Item className="menu__item" disabled={sending} onSelect={() => onSendEmail(row)}>
              <Mail aria-hidden="true" />
              {sending ? t('sessions.actions.sending_email') : t('sessions.actions.send_email')}
            </DropdownMenu.Item>
          ) : null}
          {onDeposit && hasDepositableInvoice(row) ? (
            <DropdownMenu.Item
              className="menu__item"
              disabled={!euro}
              title={euro ? undefined : t('patients.portal.deposit.non_eur_unavailable')}
              onSelect={() => onDeposit(row)}
            >
              <Upload aria-hidden="true" />
              <span className="menu__item-text">
                {t('sessions.actions.deposit_to_portal')}
                {euro ? null : <small className="menu__item-note">{t('patients.portal.deposit.non_eur_unavailable')}</small>}
              </span>
            </DropdownMenu.Item>
          ) : null}
          <DropdownMenu.Item className="menu__item" disabled={invoiced} onSelect={() => onEdit(row)}>
            <Pencil aria-hidden="true" />
            {t('sessions.actions.edit')}
          </DropdownMenu.Item>
          <DropdownMenu.Separator className="menu__separator" />
          <DropdownMenu.Item
            className="menu__item menu__item--destructive"
            disabled={invoiced}
            title={invoiced ? t('sessions.delete.blocked_invoiced') : undefined}
            onSelect={() => onDelete(row)}
          >
            <Trash2 aria-hidden="true" />
            {t('sessions.actions.delete')}
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
});

function ModalityToggle({ row, running, onToggle }: { row: SessionListItem; running: boolean; onToggle: () => void }) {
  const t = useT();
  const remote = row.modality === 'remote';
  const label = remote ? t('sessions.modality.toggle_to_in_person') : t('sessions.modality.toggle_to_remote');
  const Icon = remote ? Video : Users;
  return (
    <button
      type="button"
      className={cn('modality-toggle', remote && 'modality-toggle--remote')}
      aria-label={label}
      title={label}
      disabled={isSessionInvoiced(row) || running}
      onClick={(event) => {
        stop(event);
        onToggle();
      }}
    >
      <Icon aria-hidden="true" />
    </button>
  );
}

function PaymentSelect({ row, onChange }: { row: SessionListItem; onChange: (status: string) => void }) {
  const t = useT();
  return (
    <Select
      className={cn('inline-select inline-select--payment', row.payment_status === 'paid' && 'inline-select--paid')}
      aria-label={t('sessions.column.payment')}
      value={row.payment_status === 'paid' ? 'paid' : 'unpaid'}
      onClick={stop}
      onKeyDown={stop}
      onChange={(event) => onChange(event.target.value)}
    >
      <option value="paid">{t('sessions.payment.paid')}</option>
      <option value="unpaid">{t('sessions.payment.unpaid')}</option>
    </Select>
  );
}

function TariffSelect({
  row,
  tariffs,
  onChange,
  compact = false,
}: {
  row: SessionListItem;
  tariffs: readonly SessionTariff[];
  onChange: (tariffId: string) => void;
  compact?: boolean;
}) {
  const t = useT();
  const optionLabel = useTariffOptionLabel();
  const compatible = compatibleTariffs(tariffs, row.status);
  const current = row.tariff_id == null ? null : String(row.tariff_id);
  const currentIsCompatible = compatible.some((tariff) => String(tariff.id) === current);
  const currentTariff = tariffs.find((tariff) => String(tariff.id) === current);
  const noneCompatible = compatible.length === 0 && current === null;
  const currentLabel =
    current === null
      ? '—'
      : currentTariff
        ? optionLabel(currentTariff)
        : row.tariff_label
          ? displayTariffLabelText(row.tariff_label, t)
          : current;
  return (
    <Select
      className={cn('inline-select', compact && 'inline-select--compact')}
      aria-label={t('sessions.column.tariff')}
      value={current ?? ''}
      disabled={isSessionInvoiced(row) || noneCompatible}
      // A label cut in a narrow cell reads whole on hover.
      title={noneCompatible ? t('sessions.tariff.none_compatible_title') : currentLabel}
      onClick={stop}
      onKeyDown={stop}
      onChange={(event) => onChange(event.target.value)}
    >
      {current !== null && !currentIsCompatible ? <option value={current}>{currentLabel}</option> : null}
      {current === null && row.payment_status !== 'paid' ? <option value="">—</option> : null}
      {compatible.map((tariff) => (
        <option key={tariff.id} value={String(tariff.id)}>
          {optionLabel(tariff)}
        </option>
      ))}
    </Select>
  );
}

function EmailPill({ row }: { row: SessionListItem }) {
  const t = useT();
  const language = useLanguage();
  if (row.email_status === 'sent') {
    const when = formatDateTime(row.email_sent_at, language);
    return (
      <StatusPill size="sm" dot tone="success" className={when ? 'pill--two-lines' : undefined}>
        <span className="nowrap">
          {t('sessions.email_status.sent')}
          {when ? ' ·' : ''}
        </span>
        {when ? <span className="nowrap">{when}</span> : null}
      </StatusPill>
    );
  }
  return (
    <StatusPill size="sm" dot tone="neutral">
      {t('sessions.email_status.not_sent')}
    </StatusPill>
  );
}

function Amount({ row }: { row: SessionListItem }) {
  if (row.tariff_amount_minor == null) return <span className="muted">—</span>;
  return <MoneyText className="muted" money={recordMoney(row.tariff_amount_minor, null, row.currency)} />;
}

function PatientCell({ row, handlers }: { row: SessionListItem; handlers: RowHandlers }) {
  return (
    <div className="session-row__patient">
      <ModalityToggle
        row={row}
        running={handlers.modalityInProgress.has(row.session_id)}
        onToggle={() => handlers.onModalityToggle(row)}
      />
      <Link className="session-row__name" to={patientDetailPath(row.patient_id)} onClick={stop} title={handlers.nameOf(row)}>
        {handlers.nameOf(row)}
      </Link>
    </div>
  );
}

// The row's selection box, the same in the table and the cards.
function RowCheckbox({ row, selected, handlers }: { row: SessionListItem; selected: boolean; handlers: RowHandlers }) {
  const t = useT();
  return (
    <input
      type="checkbox"
      className="checkbox-input"
      aria-label={t('sessions.selection.item', { name: handlers.nameOf(row) })}
      checked={selected}
      onChange={(event) => handlers.onToggle(row.session_id, event.target.checked)}
    />
  );
}

function RowMenu({ row, handlers, outline = false }: { row: SessionListItem; handlers: RowHandlers; outline?: boolean }) {
  return (
    <SessionRowMenu
      row={row}
      onEdit={handlers.onEdit}
      onDelete={handlers.onDelete}
      onBill={handlers.onBill}
      onInvoice={handlers.onInvoice}
      onDeposit={handlers.onDeposit}
      onSendEmail={handlers.onSendEmail}
      sending={handlers.sendingEmail?.has(row.session_id) ?? false}
      billing={handlers.billingInProgress ?? false}
      outline={outline}
    />
  );
}

// The row's way to the session's own page.
function OpenButton({ row, handlers, outline = false }: { row: SessionListItem; handlers: RowHandlers; outline?: boolean }) {
  const t = useT();
  const label = t('sessions.actions.open_session_profile');
  return (
    <Button
      variant={outline ? 'outline' : 'ghost'}
      size={outline ? 'sm' : 'icon'}
      className={outline ? undefined : 'session-row__open'}
      aria-label={label}
      title={label}
      onClick={() => handlers.onOpen(row)}
    >
      <ExternalLink aria-hidden="true" />
      {outline ? label : null}
    </Button>
  );
}

function SortHeader({
  label,
  active,
  order,
  onClick,
}: {
  label: string;
  active: boolean;
  order: SortOrder;
  onClick: () => void;
}) {
  return (
    <th scope="col" aria-sort={active ? (order === 'asc' ? 'ascending' : 'descending') : 'none'}>
      <button type="button" className={cn('sort-header', active && 'sort-header--active')} onClick={onClick}>
        {label}
        {active ? (
          <span aria-hidden="true" className="sort-header__arrow">
            {order === 'asc' ? '↑' : '↓'}
          </span>
        ) : null}
      </button>
    </th>
  );
}

export interface SessionTableProps {
  rows: readonly SessionListItem[];
  handlers: RowHandlers;
  sortBy: SortBy;
  sortOrder: SortOrder;
  onSortDate: () => void;
  onSortPatient: () => void;
  onToggleAll: (checked: boolean) => void;
}

// The start on two lines when room is short: the day, then the time.
function StartCell({ start, language }: { start: string; language: string }) {
  const text = formatDateTime(start, language);
  const cut = text.lastIndexOf(' ');
  if (cut < 0) return <span>{text}</span>;
  return (
    <>
      <span>{text.slice(0, cut)}</span> <span>{text.slice(cut + 1)}</span>
    </>
  );
}

export function SessionTable({ rows, handlers, sortBy, sortOrder, onSortDate, onSortPatient, onToggleAll }: SessionTableProps) {
  const t = useT();
  const language = useLanguage();
  const selectedOnPage = rows.filter((row) => handlers.isSelected(row.session_id)).length;
  const allSelected = rows.length > 0 && selectedOnPage === rows.length;
  // Part of the page selected: the page's box shows the mixed state.
  const mixed = selectedOnPage > 0 && !allSelected;
  return (
    <div className="session-table__frame">
      <table className="session-table">
        <thead>
          <tr>
            <th scope="col" className="session-table__check">
              <input
                type="checkbox"
                className="checkbox-input"
                ref={(box) => {
                  if (box) box.indeterminate = mixed;
                }}
                aria-label={t('sessions.selection.select_all_page')}
                checked={allSelected}
                onChange={(event) => onToggleAll(event.target.checked)}
              />
            </th>
            <SortHeader label={t('sessions.column.date')} active={sortBy === 'date'} order={sortOrder} onClick={onSortDate} />
            <SortHeader label={t('sessions.column.patient')} active={sortBy === 'patient'} order={sortOrder} onClick={onSortPatient} />
            <th scope="col">{t('sessions.column.status')}</th>
            <th scope="col">{t('sessions.column.payment')}</th>
            <th scope="col">{t('sessions.column.email_status')}</th>
            <th scope="col">{t('sessions.column.tariff')}</th>
            <th scope="col" className="session-table__num">
              {t('sessions.column.amount')}
            </th>
            <th scope="col" className="session-table__actions">
              {t('sessions.column.actions')}
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row, index) => {
            const selected = handlers.isSelected(row.session_id);
            return (
              <tr
                key={row.session_id}
                className={cn('session-row', selected && 'session-row--selected')}
                data-testid={`session-row-${row.session_id}`}
                data-tour-id={index === 0 ? 'tour-sessions-item-desktop' : undefined}
                onDoubleClick={openOnDoubleClick(row, handlers.onOpen)}
              >
                <td className="session-table__check">
                  <RowCheckbox row={row} selected={selected} handlers={handlers} />
                </td>
                <td className="session-row__date tabular-nums">
                  <StartCell start={row.date_start} language={language} />
                </td>
                <td className="session-row__patient-cell">
                  <PatientCell row={row} handlers={handlers} />
                </td>
                <td>
                  <StatusPill size="sm" tone={sessionStatusTone(row.status)}>
                    {t(`sessions.status.${row.status}`)}
                  </StatusPill>
                </td>
                <td>
                  <PaymentSelect row={row} onChange={(status) => handlers.onPaymentChange(row, status)} />
                </td>
                <td>
                  <EmailPill row={row} />
                </td>
                <td className="session-row__tariff">
                  <TariffSelect row={row} tariffs={handlers.tariffs} onChange={(id) => handlers.onTariffChange(row, id)} />
                </td>
                <td className="session-table__num">
                  <Amount row={row} />
                </td>
                <td className="session-table__actions">
                  <div className="session-row__actions">
                    <OpenButton row={row} handlers={handlers} />
                    <RowMenu row={row} handlers={handlers} />
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

// The narrow form of the list: one card per session.
export function SessionCards({ rows, handlers }: { rows: readonly SessionListItem[]; handlers: RowHandlers }) {
  const t = useT();
  const language = useLanguage();
  return (
    <ul className="session-cards">
      {rows.map((row, index) => {
        const selected = handlers.isSelected(row.session_id);
        return (
          <li
            key={row.session_id}
            className={cn('session-card', selected && 'session-card--selected')}
            data-testid={`session-card-${row.session_id}`}
            data-tour-id={index === 0 ? 'tour-sessions-item-mobile' : undefined}
            onDoubleClick={openOnDoubleClick(row, handlers.onOpen)}
          >
            <div className="session-card__head">
              <div className="session-card__who">
                <PatientCell row={row} handlers={handlers} />
                <span className="session-card__date tabular-nums">{formatDateTime(row.date_start, language)}</span>
              </div>
              <RowCheckbox row={row} selected={selected} handlers={handlers} />
            </div>
            <dl className="session-card__facts">
              <div>
                <dt>{t('sessions.column.status')}</dt>
                <dd>
                  <StatusPill size="sm" tone={sessionStatusTone(row.status)}>
                    {t(`sessions.status.${row.status}`)}
                  </StatusPill>
                </dd>
              </div>
              <div>
                <dt>{t('sessions.column.email_status')}</dt>
                <dd>
                  <EmailPill row={row} />
                </dd>
              </div>
              <div>
                <dt>{t('sessions.column.tariff')}</dt>
                <dd>
                  <TariffSelect compact row={row} tariffs={handlers.tariffs} onChange={(id) => handlers.onTariffChange(row, id)} />
                </dd>
              </div>
              <div>
                <dt>{t('sessions.column.amount')}</dt>
                <dd>
                  <Amount row={row} />
                </dd>
              </div>
            </dl>
            <div className="session-card__actions">
              <OpenButton row={row} handlers={handlers} outline />
              <RowMenu row={row} handlers={handlers} outline />
            </div>
          </li>
        );
      })}
    </ul>
  );
}
