import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Button } from '@/components/ui';
import { formatTime } from '@/i18n/dates';
import { useLanguage, useT } from '@/i18n/react';
import { useTariffs } from '@/tariffs/useTariffs';
import { fieldRefusalOf, type FieldRefusal } from './coreRefusal';
import { defaultTariffChoices, usePatientMutations } from './data';
import { fieldDefinition, visibleFields, WIZARD_STEPS, type FieldErrors, type PatientFieldName } from './form';
import { PatientField } from './PatientField';
import type { Patient } from './types';
import { usePatientFormState } from './usePatientFormState';

// Errors the wizard never shows: the names are simply required to go on.
const SILENT_KEYS = new Set(['patients.form.validation.first_name_required', 'patients.form.validation.last_name_required']);

export function stepOfField(name: PatientFieldName): number {
  return WIZARD_STEPS.findIndex((step) => step.fields.includes(name));
}

// Whether "Next" may leave a step: the names on the first, the contact
// checks on the second.
export function canLeaveStep(step: number, form: { firstName: string; lastName: string }, liveErrors: FieldErrors): boolean {
  if (step === 0) {
    return (
      form.firstName.trim() !== '' &&
      form.lastName.trim() !== '' &&
      !liveErrors.firstName &&
      !liveErrors.lastName &&
      !liveErrors.preferredFirstName &&
      !liveErrors.birthDate
    );
  }
  if (step === 1) return !liveErrors.email && !liveErrors.phone && !liveErrors.mutuelleSessionsCount;
  return true;
}

export interface PatientCreateWizardProps {
  onSaved: (patient: Patient) => void;
  onCancel: () => void;
}

export function PatientCreateWizard({ onSaved, onCancel }: PatientCreateWizardProps) {
  const t = useT();
  const language = useLanguage();
  const state = usePatientFormState(null);
  const { form, liveErrors, submitErrors } = state;
  const tariffs = defaultTariffChoices(useTariffs().tariffs);
  const { createPatient, isCreating } = usePatientMutations();
  const [step, setStep] = useState(0);
  const [refusal, setRefusal] = useState<FieldRefusal | null>(null);
  const last = WIZARD_STEPS.length - 1;
  const current = WIZARD_STEPS[step]!;
  const fields = useRef<HTMLDivElement>(null);

  // Each step starts in its first field, so the keyboard never has to look
  // for it (the button that led here may be gone).
  useEffect(() => {
    fields.current?.querySelector<HTMLElement>('input, select, textarea')?.focus();
  }, [step]);

  const shownError = (name: PatientFieldName) => {
    const stored = submitErrors[name];
    if (stored && refusal?.field === name) return stored;
    const live = liveErrors[name];
    return live && !SILENT_KEYS.has(live.key) ? live : undefined;
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (step !== last || isCreating) return;
    setRefusal(null);
    if (!state.runValidation()) return;
    const patient = await createPatient(state.toCreateInput(), (error) => {
      const found = fieldRefusalOf(error);
      if (found) {
        setRefusal(found);
        state.setFieldError(found.field, found.error);
      }
    });
    if (!patient) return;
    state.clearDraft();
    onSaved(patient);
  };

  const canGoOn = canLeaveStep(step, form, liveErrors) && !isCreating;
  const refusedField = refusal && submitErrors[refusal.field] ? refusal : null;

  return (
    <form className="patient-wizard" noValidate onSubmit={submit} aria-labelledby="patient-wizard-title">
      <div className="patient-wizard__head">
        <h1 id="patient-wizard-title" className="h2">
          {t('patients.section.new')}
        </h1>
        <div className="patient-wizard__progress">
          <div className="between">
            <p className="patient-wizard__step">
              <span className="eyebrow">{t('patients.form.progress', { current: step + 1, total: WIZARD_STEPS.length })}</span>
              <span className="patient-wizard__step-title">{t(current.titleKey)}</span>
            </p>
            {state.draftSavedAt !== null ? (
              <p className="caption" role="status">
                {t('patients.form.draft_saved', { time: formatTime(new Date(state.draftSavedAt), language) })}
              </p>
            ) : null}
          </div>
          <div
            className="patient-wizard__bar"
            role="progressbar"
            aria-valuemin={1}
            aria-valuemax={WIZARD_STEPS.length}
            aria-valuenow={step + 1}
            aria-label={t('patients.form.progress', { current: step + 1, total: WIZARD_STEPS.length })}
          >
            <span style={{ width: `${((step + 1) / WIZARD_STEPS.length) * 100}%` }} />
          </div>
        </div>
      </div>

      <div className="patient-form-grid" ref={fields}>
        {visibleFields(current, form).map((name) => (
          <PatientField
            key={name}
            definition={fieldDefinition(name)}
            value={state.fieldValue(name)}
            onChange={(value) => state.setFieldValue(name, value)}
            onReadableChange={(readable) => state.setFieldReadable(name, readable)}
            error={shownError(name)}
            tariffs={tariffs}
          />
        ))}
      </div>

      {step === last && refusedField && stepOfField(refusedField.field) !== last ? (
        <p className="patient-wizard__refusal" role="alert">
          {t('patients.form.error.field', {
            field: t(fieldDefinition(refusedField.field).labelKey),
            message: t(refusedField.error.key, refusedField.error.values),
          })}
        </p>
      ) : null}

      <div className="patient-wizard__actions">
        {step === 0 ? (
          <Button variant="outline" onClick={onCancel} disabled={isCreating}>
            {t('common.cancel')}
          </Button>
        ) : (
          <Button variant="outline" onClick={() => setStep(step - 1)} disabled={isCreating}>
            {t('common.prev')}
          </Button>
        )}
        {step < last ? (
          <Button key="next" onClick={() => setStep(step + 1)} disabled={!canGoOn}>
            {t('common.next')}
          </Button>
        ) : (
          <Button key="create" type="submit" disabled={isCreating} aria-busy={isCreating || undefined}>
            {isCreating ? <Loader2 className="spin" aria-hidden="true" /> : null}
            {isCreating ? t('patients.form.saving') : t('patients.form.submit_create')}
          </Button>
        )}
      </div>
    </form>
  );
}
