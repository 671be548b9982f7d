import { CircleExclamationPoint, Clock, Copy, Pencil, Tags, Trash } from 'lucide-react';
import type { TariffRow } from '@/api/tariffs';
import { Button, EmptyState, Skeleton, StatusPill } from '@/components/ui';
import { useT } from '@/i18n/react';
import { formatMoney, money, normalizeCurrency, useFormatters } from '@/money';
import { displayTariffLabel, tariffLocks } from './model';
import type { TariffsStatus } from './useTariffsManager';

// The amount a card (and the delete confirmation) shows: the minor amount,
// authoritative, in the tariff's currency and the interface locale.
export function useTariffAmountText(): (tariff: TariffRow) => string {
  const { locale } = useFormatters();
  return (tariff) => {
    const minor = Number.isInteger(tariff.amount_minor) ? tariff.amount_minor : Math.round(Number(tariff.amount_minor) || 0);
    return formatMoney(money(minor, normalizeCurrency(tariff.currency)), locale);
  };
}

export interface TariffCardProps {
  tariff: TariffRow;
  onEdit: (tariff: TariffRow) => void;
  onClone: (tariff: TariffRow) => void;
  onHistory: (tariff: TariffRow) => void;
  onDelete: (tariff: TariffRow) => void;
}

export function TariffCard({ tariff, onEdit, onClone, onHistory, onDelete }: TariffCardProps) {
  const t = useT();
  const amountText = useTariffAmountText();
  const locks = tariffLocks(tariff);
  const label = displayTariffLabel(tariff, t);
  return (
    <article className="tariff-card" data-testid="tariff-card" aria-label={label}>
      <div className="tariff-card__head">
        <div className="tariff-card__title-block">
          <h3 className="tariff-card__title">{label}</h3>
          <p className="tariff-card__amount tabular-nums">{amountText(tariff)}</p>
        </div>
        <div className="tariff-card__pills">
          {tariff.is_active ? (
            <StatusPill tone="success" dot size="sm">
              {t('tariffs.state.active')}
            </StatusPill>
          ) : (
            <StatusPill tone="neutral" dot size="sm">
              {t('tariffs.state.inactive')}
            </StatusPill>
          )}
          {tariff.is_cancellation ? (
            <StatusPill tone="warning" size="sm">
              {t('tariffs.state.cancellation')}
            </StatusPill>
          ) : null}
          {tariff.is_default ? (
            <StatusPill tone="info" size="sm">
              {t('tariffs.state.default')}
            </StatusPill>
          ) : null}
        </div>
      </div>
      <div className="tariff-card__actions">
        <Button variant="outline" size="sm" onClick={() => onEdit(tariff)}>
          <Pencil aria-hidden="true" />
          {t('tariffs.actions.edit')}
        </Button>
        <Button variant="outline" size="sm" onClick={() => onClone(tariff)}>
          <Copy aria-hidden="true" />
          {t('tariffs.actions.clone')}
        </Button>
        {!locks.isDefaultCancellation ? (
          <Button variant="outline" size="sm" onClick={() => onHistory(tariff)}>
            <Clock aria-hidden="true" />
            {t('tariffs.actions.history')}
          </Button>
        ) : null}
        {!locks.isUsed && !locks.isDefaultCancellation ? (
          <Button
            variant="ghost"
            size="sm"
            className="tariff-card__delete"
            title={t('tariffs.actions.delete')}
            onClick={() => onDelete(tariff)}
          >
            <Trash aria-hidden="true" />
            <span className="tariff-card__delete-text">{t('tariffs.actions.delete')}</span>
          </Button>
        ) : null}
      </div>
      {locks.isUsed && !locks.isDefaultCancellation ? <p className="tariff-card__note">{t('tariffs.state.in_use')}</p> : null}
    </article>
  );
}

export interface TariffListProps {
  tariffs: readonly TariffRow[];
  status: TariffsStatus;
  loadError: string | null;
  onRetry: () => void;
  onCreate: () => void;
  onEdit: (tariff: TariffRow) => void;
  onClone: (tariff: TariffRow) => void;
  onHistory: (tariff: TariffRow) => void;
  onDelete: (tariff: TariffRow) => void;
}

export function TariffList({ tariffs, status, loadError, onRetry, onCreate, onEdit, onClone, onHistory, onDelete }: TariffListProps) {
  const t = useT();
  if (status === 'loading') {
    return (
      <div className="tariff-grid" role="status" aria-busy="true" aria-label={t('tariffs.list.loading')}>
        {[0, 1, 2, 3].map((i) => (
          <Skeleton key={i} className="tariff-card__skeleton" />
        ))}
      </div>
    );
  }
  if (status === 'error') {
    return (
      <div className="tariff-list__error" role="alert">
        <span className="tariff-list__error-icon">
          <CircleExclamationPoint aria-hidden="true" />
        </span>
        <p className="tariff-list__error-title">{t('tariffs.list.error')}</p>
        {loadError ? <p className="tariff-list__error-detail">{t(loadError)}</p> : null}
        <Button variant="outline" onClick={onRetry}>
          {t('common.retry')}
        </Button>
      </div>
    );
  }
  if (tariffs.length === 0) {
    return (
      <EmptyState
        icon={Tags}
        tone="primary"
        title={t('tariffs.list.empty')}
        description={t('tariffs.list.empty_description')}
        action={{ label: t('tariffs.actions.create'), onClick: onCreate }}
      />
    );
  }
  return (
    <div className="tariff-grid">
      {tariffs.map((tariff) => (
        <TariffCard key={tariff.id} tariff={tariff} onEdit={onEdit} onClone={onClone} onHistory={onHistory} onDelete={onDelete} />
      ))}
    </div>
  );
}
