import { useEffect, useState } from 'react';
import type { TariffPriceHistoryEntry, TariffRow } from '@/api/tariffs';
import { FormError, Modal, Skeleton } from '@/components/ui';
import { formatDateMedium } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { currencyDecimals, formatMoney, money, normalizeCurrency, useFormatters } from '@/money';
import { displayTariffLabel } from './model';

export interface TariffPriceHistoryDialogProps {
  tariff: TariffRow | null;
  onClose: () => void;
  getPriceHistory: (tariffId: number) => Promise<TariffPriceHistoryEntry[]>;
}

// The recorded amounts of one tariff, newest first as the core orders them.
// History rows carry no currency: they are shown in the tariff's current one.
export function TariffPriceHistoryDialog({ tariff, onClose, getPriceHistory }: TariffPriceHistoryDialogProps) {
  const t = useT();
  const language = useLanguage();
  const { locale } = useFormatters();
  const [rows, setRows] = useState<TariffPriceHistoryEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const tariffId = tariff?.id ?? null;

  useEffect(() => {
    if (tariffId === null) return;
    // An answer for a tariff no longer shown is dropped.
    let current = true;
    setRows([]);
    setFailed(false);
    setLoading(true);
    getPriceHistory(tariffId)
      .then((entries) => {
        if (current) setRows(Array.isArray(entries) ? entries : []);
      })
      .catch(() => {
        if (current) setFailed(true);
      })
      .finally(() => {
        if (current) setLoading(false);
      });
    return () => {
      current = false;
    };
  }, [tariffId, getPriceHistory]);

  const currency = normalizeCurrency(tariff?.currency);
  const amountText = (amount: number) =>
    formatMoney(money(Math.round(amount * 10 ** currencyDecimals(currency)), currency), locale);

  let body;
  if (loading) {
    body = (
      <div className="tariff-history" role="status" aria-busy="true" aria-label={t('tariffs.history.loading')}>
        {[0, 1, 2].map((i) => (
          <Skeleton key={i} className="tariff-history__skeleton" />
        ))}
      </div>
    );
  } else if (failed) {
    body = <FormError>{t('tariffs.history.error')}</FormError>;
  } else if (rows.length === 0) {
    body = <p className="muted tariff-history__empty">{t('tariffs.history.empty')}</p>;
  } else {
    body = (
      <ul className="tariff-history">
        {rows.map((row) => (
          <li key={row.id} className="tariff-history__row">
            <span className="tariff-history__date">{formatDateMedium(row.changed_at, language)}</span>
            <span className="tariff-history__amount tabular-nums">{amountText(row.amount)}</span>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <Modal
      isOpen={tariff !== null}
      onClose={onClose}
      title={t('tariffs.history.title')}
      description={tariff ? displayTariffLabel(tariff, t) : undefined}
      size="md"
    >
      {body}
    </Modal>
  );
}
