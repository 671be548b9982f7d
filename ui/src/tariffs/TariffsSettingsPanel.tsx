import { Plus } from 'lucide-react';
import { useMemo, useState } from 'react';
import type { TariffRow } from '@/api/tariffs';
import { Button, ConfirmDialog, PageHeader, PagePanel, toast } from '@/components/ui';
import { useT } from '@/i18n/react';
import { ApplyTariffAmountDialog, type ApplyOffer } from './ApplyTariffAmountDialog';
import {
  cloneFormValues,
  displayTariffLabel,
  EMPTY_TARIFF_FORM,
  formValuesFromTariff,
  NO_LOCKS,
  tariffErrorMessage,
  tariffLocks,
  toTariffInput,
  type SubmittedTariff,
  type TariffFormValues,
} from './model';
import { TariffFormDialog } from './TariffFormDialog';
import { TariffList, useTariffAmountText } from './TariffList';
import { TariffPriceHistoryDialog } from './TariffPriceHistoryDialog';
import { useTariffsManager } from './useTariffsManager';
import './tariffs.css';

// The tariffs tab: every tariff as a card; create, edit, clone and delete;
// the price history; and, after an amount change, the offer to carry the new
// amount over to the sessions that are neither paid nor billed.
export function TariffsSettingsPanel() {
  const t = useT();
  const manager = useTariffsManager();
  const amountText = useTariffAmountText();

  const [formOpen, setFormOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const [editedId, setEditedId] = useState<number | null>(null);
  const [initialValues, setInitialValues] = useState<TariffFormValues>(EMPTY_TARIFF_FORM);
  const [saving, setSaving] = useState(false);
  const [serverError, setServerError] = useState<string | null>(null);
  const [toDelete, setToDelete] = useState<TariffRow | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [historyOf, setHistoryOf] = useState<TariffRow | null>(null);
  const [offer, setOffer] = useState<ApplyOffer | null>(null);
  const [applying, setApplying] = useState(false);

  // The locks follow the current list, so a tariff that became used while
  // the form was open locks at once.
  const locks = useMemo(
    () => (editing && editedId !== null ? tariffLocks(manager.tariffs.find((row) => row.id === editedId)) : NO_LOCKS),
    [editing, editedId, manager.tariffs],
  );

  const openForm = (values: TariffFormValues, id: number | null) => {
    setInitialValues(values);
    setEditing(id !== null);
    setEditedId(id);
    setServerError(null);
    setFormOpen(true);
  };
  const openCreate = () => openForm(EMPTY_TARIFF_FORM, null);
  const openEdit = (tariff: TariffRow) => openForm(formValuesFromTariff(tariff), tariff.id);
  const openClone = (tariff: TariffRow) => openForm(cloneFormValues(tariff, t('tariffs.clone.suffix')), null);

  const save = async (value: SubmittedTariff) => {
    setSaving(true);
    setServerError(null);
    try {
      const input = toTariffInput(value);
      if (editing && editedId !== null) {
        const result = await manager.updateTariff({ id: editedId, ...input });
        setFormOpen(false);
        if (result) setOffer({ tariffId: editedId, amount: value.amountMajor, count: result.affectedCount });
      } else {
        await manager.createTariff(input);
        setFormOpen(false);
      }
    } catch (error) {
      console.warn('[TariffsPage] save tariff failed', error);
      setServerError(tariffErrorMessage(error, 'tariffs.form.error.save', t));
    } finally {
      setSaving(false);
    }
  };

  const confirmDelete = async () => {
    if (!toDelete || deleting) return;
    setDeleting(true);
    try {
      await manager.deleteTariff(toDelete.id);
      setToDelete(null);
    } catch (error) {
      console.warn('[TariffsPage] delete tariff failed', error);
      toast.error(tariffErrorMessage(error, 'tariffs.delete.error', t));
    } finally {
      setDeleting(false);
    }
  };

  const confirmApply = async () => {
    if (!offer || applying) return;
    setApplying(true);
    try {
      await manager.applyAmountToSessions(offer.tariffId, offer.amount);
    } catch (error) {
      toast.error(tariffErrorMessage(error, 'sessions.profile.save_error', t));
    } finally {
      setOffer(null);
      setApplying(false);
    }
  };

  return (
    <PagePanel data-testid="tariffs-page" className="tariffs-panel">
      <PageHeader
        level={2}
        title={t('tariffs.page.title')}
        description={t('tariffs.page.description')}
        actions={
          <Button onClick={openCreate}>
            <Plus aria-hidden="true" />
            {t('tariffs.actions.create')}
          </Button>
        }
      />
      <TariffList
        tariffs={manager.tariffs}
        status={manager.status}
        loadError={manager.loadError}
        onRetry={() => void manager.reload()}
        onCreate={openCreate}
        onEdit={openEdit}
        onClone={openClone}
        onHistory={setHistoryOf}
        onDelete={setToDelete}
      />
      <TariffFormDialog
        open={formOpen}
        editing={editing}
        initialValues={initialValues}
        locks={locks}
        saving={saving}
        serverError={serverError}
        onSubmit={(value) => void save(value)}
        onClose={() => setFormOpen(false)}
      />
      <ConfirmDialog
        open={toDelete !== null}
        variant="destructive"
        title={t('tariffs.delete.title')}
        description={
          toDelete
            ? t('tariffs.delete.description_named', { label: displayTariffLabel(toDelete, t), amount: amountText(toDelete) })
            : t('tariffs.delete.description')
        }
        confirmLabel={t(deleting ? 'common.saving' : 'tariffs.actions.delete')}
        cancelLabel={t('common.cancel')}
        isConfirming={deleting}
        onConfirm={() => void confirmDelete()}
        onCancel={() => {
          if (!deleting) setToDelete(null);
        }}
      />
      <TariffPriceHistoryDialog tariff={historyOf} onClose={() => setHistoryOf(null)} getPriceHistory={manager.getPriceHistory} />
      <ApplyTariffAmountDialog state={offer} applying={applying} onConfirm={() => void confirmApply()} onCancel={() => setOffer(null)} />
    </PagePanel>
  );
}
