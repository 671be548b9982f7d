import { ConfirmDialog } from '@/components/ui';
import { useT } from '@/i18n/react';

export interface ApplyOffer {
  tariffId: number;
  amount: number; // the new major amount
  count: number; // open sessions concerned
}

export interface ApplyTariffAmountDialogProps {
  state: ApplyOffer | null;
  applying: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

// Offered after an amount change when unpaid, unbilled sessions still carry
// the tariff's former amount.
export function ApplyTariffAmountDialog({ state, applying, onConfirm, onCancel }: ApplyTariffAmountDialogProps) {
  const t = useT();
  return (
    <ConfirmDialog
      open={state !== null}
      title={t('tariffs.apply_to_sessions.title')}
      description={state ? t('tariffs.apply_to_sessions.description', { count: state.count }) : undefined}
      confirmLabel={t(applying ? 'common.saving' : 'common.yes')}
      cancelLabel={t('common.no')}
      onConfirm={() => {
        if (!applying) onConfirm();
      }}
      onCancel={() => {
        if (!applying) onCancel();
      }}
      isConfirming={applying}
    />
  );
}
