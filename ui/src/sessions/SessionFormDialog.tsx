import { AlertTriangle, CircleAlert, Loader2 } from 'lucide-react';
import { useRef } from 'react';
import { Button, ConfirmDialog, Input, Modal } from '@/components/ui';
import { useT } from '@/i18n/react';
import { cn } from '@/lib/cn';
import { formErrorText, patientOptionLabel, sessionDurationError } from './sessionForm';
import { SessionFormFields } from './SessionFormFields';
import type { SessionFormController } from './useSessionForm';

export interface SessionFormDialogProps {
  controller: SessionFormController;
  paymentMethods: readonly string[];
}

const DROPDOWN_HIDE_DELAY_MS = 150;

// The create and edit dialog, with the delete confirmation beside it.
export function SessionFormDialog({ controller: c, paymentMethods }: SessionFormDialogProps) {
  const t = useT();
  const hideTimer = useRef<number | undefined>(undefined);
  const editing = c.editingSessionId !== null;
  const durationError = sessionDurationError(c.form.durationMin);
  const patientLocked = editing || c.checkingPatientHistory;

  const choosePatient = (id: number) => {
    const patient = c.patientsById.get(String(id));
    c.setForm((f) => ({ ...f, patientId: String(id) }));
    if (patient) c.setPatientSearch(patientOptionLabel(patient));
    c.setShowPatientDropdown(false);
    void c.checkPatientHistory(String(id));
  };

  const patientField = (
    <div className="field session-form__patient">
      <label className="label" htmlFor="session-patient">
        {t('sessions.form.patient')}
      </label>
      <div className="combo">
        <Input
          id="session-patient"
          role="combobox"
          aria-expanded={c.showPatientDropdown && !patientLocked}
          aria-controls="session-patient-list"
          aria-autocomplete="list"
          placeholder={t('sessions.form.search_patient')}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          data-1p-ignore=""
          data-lpignore="true"
          disabled={patientLocked}
          value={c.patientSearch}
          onChange={(event) => {
            const text = event.target.value;
            c.setPatientSearch(text);
            c.setShowPatientDropdown(true);
            if (text.trim() === '') c.setForm((f) => ({ ...f, patientId: '' }));
          }}
          onFocus={() => {
            window.clearTimeout(hideTimer.current);
            c.setShowPatientDropdown(true);
          }}
          onBlur={() => {
            hideTimer.current = window.setTimeout(() => c.setShowPatientDropdown(false), DROPDOWN_HIDE_DELAY_MS);
          }}
        />
        {c.showPatientDropdown && !patientLocked ? (
          <ul id="session-patient-list" role="listbox" className="combo__list" aria-label={t('sessions.form.patient')}>
            {c.filteredPatients.length === 0 ? (
              <li className="combo__empty">{t('sessions.form.no_results')}</li>
            ) : (
              c.filteredPatients.map((patient) => {
                const chosen = String(patient.id) === c.form.patientId;
                return (
                  <li
                    key={patient.id}
                    role="option"
                    aria-selected={chosen}
                    className={cn('combo__option', chosen && 'combo__option--chosen')}
                    // On the press, so the box keeps its focus and the choice
                    // lands before the blur hides the list.
                    onMouseDown={(event) => {
                      event.preventDefault();
                      choosePatient(patient.id);
                    }}
                  >
                    {patientOptionLabel(patient)}
                  </li>
                );
              })
            )}
          </ul>
        ) : null}
      </div>
    </div>
  );

  return (
    <>
      <Modal
        isOpen={c.dialogOpen}
        onClose={c.handleClose}
        title={editing ? t('sessions.edit.title') : t('sessions.create.title')}
        size="lg"
        asForm
        onSubmit={(event) => void c.handleSubmit(event)}
        footer={
          <div className="dialog-actions">
            <Button variant="outline" onClick={c.handleClose} disabled={c.saving}>
              {t('common.cancel')}
            </Button>
            <Button type="submit" disabled={c.saving} aria-busy={c.saving || undefined}>
              {c.saving ? <Loader2 className="spin" aria-hidden="true" /> : null}
              {c.saving ? t('sessions.form.saving') : t('sessions.form.submit')}
            </Button>
          </div>
        }
      >
        <div className="stack-16">
          {c.formError ? (
            <div role="alert" className="notice notice--destructive">
              <CircleAlert aria-hidden="true" />
              <span>{formErrorText(c.formError, t)}</span>
            </div>
          ) : null}
          {c.calendarConflicts.length > 0 ? (
            <div role="status" className="notice notice--warning">
              <AlertTriangle aria-hidden="true" />
              <div className="stack-8">
                <span>{t('sessions.form.calendar_conflict_warning')}</span>
                <ul className="notice__list">
                  {c.calendarConflicts.map((event, index) => (
                    <li key={index}>
                      {event.summary ?? ''}
                      {event.agenda_name ? ` (${event.agenda_name})` : ''}
                    </li>
                  ))}
                </ul>
                <span className="caption">{t('sessions.form.calendar_conflict_hint')}</span>
              </div>
            </div>
          ) : null}
          <SessionFormFields
            form={c.form}
            setForm={c.setForm}
            filteredTariffs={c.filteredTariffs}
            paymentMethods={paymentMethods}
            hasCurrentSessionEnded={c.hasCurrentSessionEnded}
            durationError={durationError}
            handleSelectChange={c.handleSelectChange}
            motiveEditable={!editing}
            forceNewPatientMotive={c.forceNewPatientMotive}
            checkingPatientHistory={c.checkingPatientHistory}
            selectedTariff={c.selectedTariff}
            patientExpectedCurrency={c.patientExpectedCurrency}
            patientField={patientField}
          />
        </div>
      </Modal>
      <ConfirmDialog
        open={c.confirmDeleteState.open}
        title={t('sessions.delete.title')}
        description={t('sessions.delete.confirm')}
        confirmLabel={t('common.delete')}
        cancelLabel={t('common.cancel')}
        variant="destructive"
        onConfirm={() => void c.handleConfirmDelete()}
        onCancel={c.closeConfirmDelete}
      />
    </>
  );
}
