import { Search } from 'lucide-react';
import type { ReactNode } from 'react';
import { Button, Card, DateField, Field, FilterChip, HelpTooltip, Input, Select } from '@/components/ui';
import { useT } from '@/i18n/react';
import { SESSION_STATUSES } from './types';
import type { SessionFilterState } from './sessionList';

export const SEARCH_MAX_LENGTH = 200;

export interface SessionFiltersProps {
  filters: SessionFilterState;
  onChange: (field: keyof SessionFilterState, value: string) => void;
  onReset: () => void;
  showAdvanced: boolean;
  fixedBillingStatus?: string | null;
}

function FilterSelect({
  id,
  label,
  help,
  value,
  onChange,
  disabled,
  children,
}: {
  id: string;
  label: string;
  help?: string;
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <Field id={id} label={label} labelAside={help ? <HelpTooltip text={help} /> : null}>
      <Select value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
        {children}
      </Select>
    </Field>
  );
}

// The search box, the remaining-mutuelle chip and, unfolded, the grid of
// filters with its Reset button.
export function SessionFilters({ filters, onChange, onReset, showAdvanced, fixedBillingStatus }: SessionFiltersProps) {
  const t = useT();
  const set = (field: keyof SessionFilterState) => (value: string) => onChange(field, value);
  return (
    <Card padding="compact" className="session-filters" data-tour-id="tour-sessions-filters">
      <div className="session-filters__search">
        <Search aria-hidden="true" className="session-filters__search-icon" />
        <Input
          type="search"
          className="session-filters__search-input"
          placeholder={t('patients.list.search_placeholder')}
          aria-label={t('patients.list.search_placeholder')}
          maxLength={SEARCH_MAX_LENGTH}
          value={filters.search}
          onChange={(event) => onChange('search', event.target.value)}
        />
      </div>
      <div className="session-filters__chips">
        <FilterChip
          label={t('sessions.filters.remaining_mutuelle_slots')}
          selected={filters.hasRemainingMutuelleSlots === 'yes'}
          onToggle={() => onChange('hasRemainingMutuelleSlots', filters.hasRemainingMutuelleSlots === 'yes' ? '' : 'yes')}
        />
        <HelpTooltip text={t('sessions.help.remaining_mutuelle_slots')} />
      </div>
      {showAdvanced ? (
        <div className="session-filters__grid" id="session-advanced-filters">
          <FilterSelect id="filter-modality" label={t('sessions.filters.modality')} value={filters.modality} onChange={set('modality')}>
            <option value="">{t('sessions.filter.modality.all')}</option>
            <option value="in_person">{t('sessions.modality.in_person')}</option>
            <option value="remote">{t('sessions.modality.remote')}</option>
          </FilterSelect>
          <FilterSelect id="filter-status" label={t('sessions.filters.status')} value={filters.status} onChange={set('status')}>
            <option value="">{t('sessions.filter.status.all')}</option>
            {SESSION_STATUSES.map((status) => (
              <option key={status} value={status}>
                {t(`sessions.status.${status}`)}
              </option>
            ))}
          </FilterSelect>
          <FilterSelect
            id="filter-payment"
            label={t('sessions.filters.payment')}
            help={t('sessions.help.payment')}
            value={filters.paymentStatus}
            onChange={set('paymentStatus')}
          >
            <option value="">{t('sessions.filter.payment.all')}</option>
            <option value="paid">{t('sessions.payment.paid')}</option>
            <option value="unpaid">{t('sessions.payment.unpaid')}</option>
          </FilterSelect>
          <FilterSelect
            id="filter-billing"
            label={t('sessions.filters.billing_status')}
            help={t('sessions.help.billing_status')}
            value={fixedBillingStatus ?? filters.billingStatus}
            disabled={Boolean(fixedBillingStatus)}
            onChange={set('billingStatus')}
          >
            <option value="">{t('sessions.filter.billing_status.all')}</option>
            {['pending', 'invoiced', 'paid'].map((status) => (
              <option key={status} value={status}>
                {t(`sessions.billing_status.${status}`)}
              </option>
            ))}
          </FilterSelect>
          <FilterSelect id="filter-email" label={t('sessions.filters.email_status')} value={filters.emailStatus} onChange={set('emailStatus')}>
            <option value="">{t('sessions.filter.email_status.all')}</option>
            <option value="sent">{t('sessions.email_status.sent')}</option>
            <option value="not_sent">{t('sessions.email_status.not_sent')}</option>
          </FilterSelect>
          <FilterSelect
            id="filter-mutuelle"
            label={t('sessions.filters.mutuelle')}
            help={t('sessions.help.mutuelle')}
            value={filters.hasMutuelle}
            onChange={set('hasMutuelle')}
          >
            <option value="">{t('sessions.filter.mutuelle.all')}</option>
            <option value="yes">{t('sessions.filter.mutuelle.yes')}</option>
            <option value="no">{t('sessions.filter.mutuelle.no')}</option>
          </FilterSelect>
          <div className="session-filters__dates">
            <Field id="filter-date-from" label={t('sessions.filter.date_from')}>
              <DateField value={filters.dateFrom} onValueChange={set('dateFrom')} />
            </Field>
            <Field id="filter-date-to" label={t('sessions.filter.date_to')}>
              <DateField value={filters.dateTo} onValueChange={set('dateTo')} />
            </Field>
          </div>
          <div className="session-filters__reset">
            <Button variant="outline" block onClick={onReset}>
              {t('db.state.reset_button')}
            </Button>
          </div>
        </div>
      ) : null}
    </Card>
  );
}
