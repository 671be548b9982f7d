import { AlertTriangle, CircleAlert, Loader2 } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Button, ConfirmDialog, Field, Input, Modal } from '@/components/ui';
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

const optionId = (patientId: number) => `session-patient-option-${patientId}`;

// The create and edit dialog, with the delete confirmation beside it.
export function SessionFormDialog({ controller: c, paymentMethods }: SessionFormDialogProps) {
  const t = useT();
  const hideTimer = useRef<number | undefined>(undefined);
  // The option the arrows point at (an index into the shown patients), as a
  // combo box does: Enter chooses it.
  const [active, setActive] = useState(-1);
  const editing = c.editingSessionId !== null;
  const durationError = sessionDurationError(c.form.durationMin);
  const patientLocked = editing || c.checkingPatientHistory;
  const listOpen = c.showPatientDropdown && !patientLocked;
  const patients = c.filteredPatients;
  const activePatient = listOpen ? patients[active] : undefined;

  useEffect(() => {
    if (!activePatient) return;
    document.getElementById(optionId(activePatient.id))?.scrollIntoView?.({ block: 'nearest' });
  }, [activePatient]);

  // The box is disabled while the chosen patient's history is read, which
  // takes the focus away from a practitioner choosing with the keyboard: it
  // comes back to the box once the box is enabled, without opening the list.
  const refocusBox = useRef(false);
  const quietFocus = useRef(false);
  useEffect(() => {
    if (c.checkingPatientHistory || !refocusBox.current) return;
    refocusBox.current = false;
    const box = document.getElementById('session-patient');
    if (box && (document.activeElement === null || document.activeElement === document.body)) {
      quietFocus.current = true;
      box.focus();
      quietFocus.current = false;
    }
  }, [c.checkingPatientHistory]);

  const choosePatient = (id: number) => {
    refocusBox.current = document.activeElement?.id === 'session-patient';
    const patient = c.patientsById.get(String(id));
    c.setForm((f) => ({ ...f, patientId: String(id) }));
    if (patient) c.setPatientSearch(patientOptionLabel(patient));
    c.setShowPatientDropdown(false);
    setActive(-1);
    void c.checkPatientHistory(String(id));
  };

  const openList = (index: number) => {
    c.setShowPatientDropdown(true);
    setActive(index);
  };

  const onPatientKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    const count = patients.length;
    const chosen = patients.findIndex((p) => String(p.id) === c.form.patientId);
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        if (!listOpen) openList(chosen >= 0 ? chosen : 0);
        else if (count > 0) setActive((index) => (index + 1) % count);
        break;
      case 'ArrowUp':
        event.preventDefault();
        if (!listOpen) openList(chosen >= 0 ? chosen : count - 1);
        else if (count > 0) setActive((index) => (index <= 0 ? count - 1 : index - 1));
        break;
      case 'Enter':
        // The option pointed at is chosen, and the form is not submitted.
        if (!activePatient) break;
        event.preventDefault();
        choosePatient(activePatient.id);
        break;
      case 'Escape':
        // Closes the list; the dialog stays (it lets an open list have it).
        if (listOpen) {
          c.setShowPatientDropdown(false);
          setActive(-1);
        }
        break;
      case 'Tab':
        c.setShowPatientDropdown(false);
        setActive(-1);
        break;
      default:
        break;
    }
  };

  const patientField = (
    <Field id="session-patient" label={t('sessions.form.patient')} className="session-form__patient">
      {(control) => (
        <div className="combo">
          <Input
            id={control.id}
            role="combobox"
            aria-expanded={listOpen}
            aria-controls="session-patient-list"
            aria-autocomplete="list"
            aria-activedescendant={activePatient ? optionId(activePatient.id) : undefined}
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
              // Typing points at the first match, so Enter takes it.
              openList(text.trim() === '' ? -1 : 0);
              if (text.trim() === '') c.setForm((f) => ({ ...f, patientId: '' }));
            }}
            onKeyDown={onPatientKeyDown}
            onClick={() => {
              if (!c.showPatientDropdown) c.setShowPatientDropdown(true);
            }}
            onFocus={() => {
              window.clearTimeout(hideTimer.current);
              if (!quietFocus.current) c.setShowPatientDropdown(true);
            }}
            onBlur={() => {
              hideTimer.current = window.setTimeout(() => {
                c.setShowPatientDropdown(false);
                setActive(-1);
              }, DROPDOWN_HIDE_DELAY_MS);
            }}
          />
          {listOpen ? (
            <ul id="session-patient-list" role="listbox" className="combo__list" aria-label={t('sessions.form.patient')}>
              {patients.length === 0 ? (
                <li className="combo__empty">{t('sessions.form.no_results')}</li>
              ) : (
                patients.map((patient, index) => {
                  const chosen = String(patient.id) === c.form.patientId;
                  return (
                    <li
                      key={patient.id}
                      id={optionId(patient.id)}
                      role="option"
                      aria-selected={index === active}
                      className={cn('combo__option', chosen && 'combo__option--chosen', index === active && 'combo__option--active')}
                      onMouseEnter={() => setActive(index)}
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
      )}
    </Field>
  );

  return (
    <>
      <Modal
        isOpen={c.dialogOpen}
        onClose={c.handleClose}
        // A save in flight keeps the dialog open: its refusal must land
        // where the practitioner sees it.
        dismissible={!c.saving}
        // The dialog's own first focus lands in the patient box without
        // unfolding its list: the list opens when the practitioner clicks,
        // types or presses an arrow, and Escape closes the dialog at once.
        onOpenAutoFocus={(event) => {
          const box = document.getElementById('session-patient');
          if (!(box instanceof HTMLInputElement) || box.disabled) return;
          event.preventDefault();
          quietFocus.current = true;
          box.focus();
          quietFocus.current = false;
        }}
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
