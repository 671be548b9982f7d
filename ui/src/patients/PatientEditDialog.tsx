import { useEffect, useRef } from 'react';
import { DialogActions, Eyebrow, Modal } from '@/components/ui';
import { useT } from '@/i18n/react';
import { useTariffs } from '@/tariffs/useTariffs';
import { fieldRefusalOf } from './coreRefusal';
import { defaultTariffChoices, usePatient, usePatientMutations } from './data';
import { EDIT_SECTIONS, fieldDefinition, visibleFields } from './form';
import { PatientField } from './PatientField';
import type { Patient } from './types';
import { usePatientFormState } from './usePatientFormState';

export interface PatientEditDialogProps {
  patientId: string;
  onSaved: (patient: Patient) => void;
  onCancel: () => void;
  returnFocus?: () => HTMLElement | null | undefined;
}

// The whole record in one dialog, by sections. Errors show after a submit.
export function PatientEditDialog({ patientId, onSaved, onCancel, returnFocus }: PatientEditDialogProps) {
  const t = useT();
  const record = usePatient(patientId);
  const state = usePatientFormState(patientId, record.data ?? null);
  const tariffs = defaultTariffChoices(useTariffs().tariffs);
  const { updatePatient, isUpdating } = usePatientMutations();
  const loaded = record.data !== undefined;

  // Opened before the record arrived, the dialog could only focus its corner
  // button: once the fields are there the focus goes to the first one,
  // unless the practitioner is already in a field.
  const fieldsShown = useRef(false);
  useEffect(() => {
    if (!loaded || fieldsShown.current) return;
    fieldsShown.current = true;
    if (document.activeElement?.closest('input, select, textarea')) return;
    document.getElementById(fieldDefinition('firstName').id)?.focus();
  }, [loaded]);

  const submit = async () => {
    if (!loaded || isUpdating || !state.runValidation()) return;
    const patient = await updatePatient(patientId, state.toCreateInput(), (error) => {
      const found = fieldRefusalOf(error);
      if (found) state.setFieldError(found.field, found.error);
    });
    if (patient) onSaved(patient);
  };

  return (
    <Modal
      isOpen
      onClose={onCancel}
      returnFocus={returnFocus}
      // Open until the save answered, so a refusal lands in view.
      dismissible={!isUpdating}
      size="xl"
      asForm
      onSubmit={() => void submit()}
      title={t('patients.detail.edit_modal_title')}
      footer={
        loaded ? (
          <DialogActions
            onCancel={onCancel}
            confirmLabel={t('patients.form.submit_update')}
            confirmType="submit"
            isSubmitting={isUpdating}
          />
        ) : null
      }
    >
      {!loaded ? (
        <p className="muted" role="status">
          {record.isError ? t(record.error instanceof Error ? record.error.message : 'common.error') : t('patients.form.loading')}
        </p>
      ) : (
        <div className="patient-edit">
          {EDIT_SECTIONS.map((section) => (
            <section key={section.titleKey} className="patient-edit__section" aria-labelledby={`${section.titleKey}-title`}>
              <Eyebrow as="h3" id={`${section.titleKey}-title`}>
                {t(section.titleKey)}
              </Eyebrow>
              <div className="patient-form-grid">
                {visibleFields(section, state.form).map((name) => (
                  <PatientField
                    key={name}
                    definition={fieldDefinition(name)}
                    value={state.fieldValue(name)}
                    onChange={(value) => state.setFieldValue(name, value)}
                    onReadableChange={(readable) => state.setFieldReadable(name, readable)}
                    error={state.submitErrors[name]}
                    tariffs={tariffs}
                  />
                ))}
              </div>
            </section>
          ))}
        </div>
      )}
    </Modal>
  );
}
