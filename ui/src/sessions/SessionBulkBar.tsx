import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { ChevronDown, Mail, ReceiptText, RotateCcw, Upload } from 'lucide-react';
import type { ReactNode } from 'react';
import { Badge, Button, Card } from '@/components/ui';
import { useT } from '@/i18n/react';
import type { SelectionScope } from './bulk';
import { useTariffOptionLabel } from './SessionFormFields';
import type { SessionTariff } from './types';

export interface SessionBulkBarProps {
  selectedCount: number;
  compatibleBulkTariffs: readonly SessionTariff[];
  onApplyPayment: (status: 'paid' | 'unpaid') => void;
  onApplyTariff: (tariffId: number) => void;
  onApplyModality: (modality: string) => void;
  onClearSelection: () => void;
  bulkUpdating: boolean;
  selectionScope?: SelectionScope;
  totalCount?: number;
  excludedCount?: number;
  onSelectAllFiltered?: () => void;
  bulkTariffIsMixed?: boolean;
  statusOptions?: readonly string[];
  onApplyStatus?: (status: string) => void;
  onResetBilling?: () => void;
  onBill?: () => void;
  onSendEmail?: () => void;
  billingInProgress?: boolean;
  onDepositToPortal?: () => void;
}

function BulkMenu({ label, disabled, children }: { label: string; disabled: boolean; children: ReactNode }) {
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild disabled={disabled}>
        <Button variant="outline" size="sm" className="bulk-bar__button">
          {label}
          <ChevronDown aria-hidden="true" />
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu bulk-bar__menu" align="end" sideOffset={6}>
          {children}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

// The selection summary and the bulk actions over the selected sessions.
export function SessionBulkBar({
  selectedCount,
  compatibleBulkTariffs,
  onApplyPayment,
  onApplyTariff,
  onApplyModality,
  onClearSelection,
  bulkUpdating,
  selectionScope = 'explicit',
  totalCount = 0,
  excludedCount = 0,
  onSelectAllFiltered,
  bulkTariffIsMixed = false,
  statusOptions,
  onApplyStatus,
  onResetBilling,
  onBill,
  onSendEmail,
  billingInProgress = false,
  onDepositToPortal,
}: SessionBulkBarProps) {
  const t = useT();
  const tariffLabel = useTariffOptionLabel();
  const filtered = selectionScope === 'all_filtered';
  const menusDisabled = bulkUpdating || billingInProgress || selectedCount === 0;
  // With nothing ticked the e-mail goes to every session of the filters.
  const nothingToSend = totalCount === 0 && selectedCount === 0;
  return (
    <Card padding="compact" className="bulk-bar" data-tour-id="tour-sessions-bulk">
      <div className="bulk-bar__selection">
        <Badge variant="muted" className="bulk-bar__count">
          {filtered
            ? t('sessions.selection.count_filtered', { count: selectedCount })
            : t('sessions.selection.count', { count: selectedCount })}
        </Badge>
        <span className="bulk-bar__scope" aria-live="polite">
          {filtered
            ? t('sessions.selection.scope_filtered', { total: totalCount, excluded: excludedCount })
            : t('sessions.selection.scope_manual')}
        </span>
        {!filtered && onSelectAllFiltered ? (
          <Button variant="ghost" size="sm" disabled={totalCount === 0} onClick={onSelectAllFiltered}>
            {t('sessions.selection.select_all_filtered', { count: totalCount })}
          </Button>
        ) : null}
        <Button variant="ghost" size="sm" disabled={!filtered && selectedCount === 0} onClick={onClearSelection}>
          {t('sessions.selection.clear')}
        </Button>
      </div>
      <div className="bulk-bar__actions">
        <BulkMenu label={t('sessions.bulk.action.payment')} disabled={menusDisabled}>
          <DropdownMenu.Item className="menu__item" onSelect={() => onApplyPayment('paid')}>
            {t('sessions.payment.paid')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className="menu__item" onSelect={() => onApplyPayment('unpaid')}>
            {t('sessions.payment.unpaid')}
          </DropdownMenu.Item>
        </BulkMenu>
        <BulkMenu label={t('sessions.bulk.action.tariff')} disabled={menusDisabled}>
          <div className="bulk-bar__tariffs">
            {compatibleBulkTariffs.length === 0 ? (
              <DropdownMenu.Item className="menu__item" disabled>
                {t('sessions.form.select_tariff')}
              </DropdownMenu.Item>
            ) : (
              compatibleBulkTariffs.map((tariff) => (
                <DropdownMenu.Item key={tariff.id} className="menu__item" onSelect={() => onApplyTariff(tariff.id)}>
                  {tariffLabel(tariff)}
                </DropdownMenu.Item>
              ))
            )}
          </div>
          {bulkTariffIsMixed ? (
            <>
              <DropdownMenu.Separator className="menu__separator" />
              <p className="bulk-bar__warning">{t('sessions.bulk.tariff.mixed_warning')}</p>
            </>
          ) : null}
        </BulkMenu>
        <BulkMenu label={t('sessions.bulk.action.modality')} disabled={menusDisabled}>
          <DropdownMenu.Item className="menu__item" onSelect={() => onApplyModality('in_person')}>
            {t('sessions.modality.in_person')}
          </DropdownMenu.Item>
          <DropdownMenu.Item className="menu__item" onSelect={() => onApplyModality('remote')}>
            {t('sessions.modality.remote')}
          </DropdownMenu.Item>
        </BulkMenu>
        {statusOptions && statusOptions.length > 0 && onApplyStatus ? (
          <BulkMenu label={t('sessions.bulk.action.status')} disabled={menusDisabled}>
            {statusOptions.map((status) => (
              <DropdownMenu.Item key={status} className="menu__item" onSelect={() => onApplyStatus(status)}>
                {t(`sessions.status.${status}`)}
              </DropdownMenu.Item>
            ))}
          </BulkMenu>
        ) : null}
        {onBill ? (
          <>
            <span className="bulk-bar__divider" aria-hidden="true" />
            <Button size="sm" className="bulk-bar__button" disabled={menusDisabled} focusableWhenDisabled onClick={onBill}>
              <ReceiptText aria-hidden="true" />
              {t('sessions.actions.bill')}
            </Button>
          </>
        ) : null}
        {onSendEmail ? (
          <>
            <span className="bulk-bar__divider" aria-hidden="true" />
            <Button
              variant="outline"
              size="sm"
              className="bulk-bar__button"
              disabled={nothingToSend}
              focusableWhenDisabled
              title={nothingToSend ? t('billing.send.empty_title') : undefined}
              onClick={onSendEmail}
            >
              <Mail aria-hidden="true" />
              {t('sessions.actions.send_email')}
            </Button>
          </>
        ) : null}
        {onDepositToPortal ? (
          <>
            <span className="bulk-bar__divider" aria-hidden="true" />
            <Button
              variant="outline"
              size="sm"
              className="bulk-bar__button"
              disabled={selectedCount === 0}
              focusableWhenDisabled
              title={selectedCount === 0 ? t('billing.deposit.empty_title') : undefined}
              onClick={onDepositToPortal}
            >
              <Upload aria-hidden="true" />
              {t('sessions.actions.deposit_to_portal')}
            </Button>
          </>
        ) : null}
        {onResetBilling ? (
          <>
            <span className="bulk-bar__divider" aria-hidden="true" />
            <Button variant="outline" size="sm" className="bulk-bar__button" disabled={menusDisabled} focusableWhenDisabled onClick={onResetBilling}>
              <RotateCcw aria-hidden="true" />
              {t('sessions.actions.reset_billing')}
            </Button>
          </>
        ) : null}
      </div>
    </Card>
  );
}
