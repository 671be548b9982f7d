import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { clearCreateDraft, onCreateDraftDropped, readCreateDraft, writeCreateDraft } from './draft';
import {
  EMPTY_PATIENT_FORM,
  localToday,
  patientToForm,
  toCreateInput,
  validatePatientForm,
  type FieldError,
  type FieldErrors,
  type PatientFieldName,
  type PatientFormState,
} from './form';
import type { Patient, PatientInput } from './types';

export const DRAFT_SAVE_DELAY_MS = 500;

export interface PatientFormHandle {
  form: PatientFormState;
  today: string;
  submitErrors: FieldErrors;
  liveErrors: FieldErrors;
  draftSavedAt: number | null;
  fieldValue: (name: PatientFieldName) => string;
  setFieldValue: (name: PatientFieldName, value: string) => void;
  runValidation: () => boolean;
  setFieldError: (name: PatientFieldName, error: FieldError) => void;
  // A date field tells whether its text can be read: one that cannot holds
  // the form back (its value would otherwise be saved as none).
  setFieldReadable: (name: PatientFieldName, readable: boolean) => void;
  toCreateInput: () => PatientInput;
  clearDraft: () => void;
}

// The form of the creation wizard (no patient id: kept as a draft in memory)
// or of the edit dialog (filled from the record once it has arrived).
export function usePatientFormState(patientId: string | null, record?: Patient | null): PatientFormHandle {
  const creating = patientId === null;
  const [form, setForm] = useState<PatientFormState>(() => {
    const stored = creating ? readCreateDraft() : null;
    return stored ? { ...EMPTY_PATIENT_FORM, ...stored.form } : EMPTY_PATIENT_FORM;
  });
  const [draftSavedAt, setDraftSavedAt] = useState<number | null>(() => (creating ? (readCreateDraft()?.savedAt ?? null) : null));
  const [submitErrors, setSubmitErrors] = useState<FieldErrors>({});
  const [today] = useState(() => localToday());
  const draftClosed = useRef(false);

  // The edit form takes the record once, when it arrives: in the render that
  // first has it, so that the fields and the submit button never show (nor
  // send) the empty form.
  const [filledFrom, setFilledFrom] = useState<Patient | null>(null);
  if (!creating && record && filledFrom !== record) {
    if (filledFrom === null) setForm(patientToForm(record));
    setFilledFrom(record);
  }

  // Every change of the wizard's form (the first setup included) is kept as
  // the draft half a second later.
  const written = useRef<PatientFormState>(form);
  const pending = useRef<PatientFormState>(form);
  useEffect(() => {
    if (!creating || draftClosed.current) return;
    pending.current = form;
    const timer = window.setTimeout(() => {
      // The patient was created meanwhile: no draft of it comes back.
      if (draftClosed.current) return;
      const now = Date.now();
      if (writeCreateDraft(form, now)) {
        written.current = form;
        setDraftSavedAt(now);
      }
    }, DRAFT_SAVE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [creating, form]);
  // Leaving the wizard within that half second still keeps what was typed.
  useEffect(
    () => () => {
      const typed = pending.current;
      if (creating && !draftClosed.current && typed !== written.current && typed !== EMPTY_PATIENT_FORM) writeCreateDraft(typed, Date.now());
    },
    [creating],
  );

  // A lock drops the draft and empties an open wizard.
  useEffect(() => {
    if (!creating) return;
    return onCreateDraftDropped(() => {
      setForm(EMPTY_PATIENT_FORM);
      setDraftSavedAt(null);
      setSubmitErrors({});
    });
  }, [creating]);

  const [unreadable, setUnreadable] = useState<ReadonlySet<PatientFieldName>>(() => new Set());
  const setFieldReadable = useCallback((name: PatientFieldName, readable: boolean) => {
    setUnreadable((previous) => {
      if (previous.has(name) !== readable) return previous;
      const next = new Set(previous);
      if (readable) next.delete(name);
      else next.add(name);
      return next;
    });
  }, []);
  const validate = useCallback(() => {
    const errors = validatePatientForm(form, today);
    for (const name of unreadable) errors[name] ??= { key: 'patients.form.validation.birth_date_invalid' };
    return errors;
  }, [form, today, unreadable]);

  const liveErrors = useMemo(() => validate(), [validate]);

  const fieldValue = useCallback(
    (name: PatientFieldName) => {
      if (name === 'hasMutuelle') return form.hasMutuelle ? 'yes' : 'no';
      return form[name];
    },
    [form],
  );

  const setFieldValue = useCallback((name: PatientFieldName, value: string) => {
    setForm((previous) => {
      if (name === 'hasMutuelle') {
        const has = value === 'yes';
        return { ...previous, hasMutuelle: has, mutuelleSessionsCount: has ? previous.mutuelleSessionsCount : '' };
      }
      return { ...previous, [name]: value };
    });
    // A changed field no longer shows the error given for its old value.
    setSubmitErrors((previous) => {
      if (!(name in previous)) return previous;
      const next = { ...previous };
      delete next[name];
      return next;
    });
  }, []);

  const runValidation = useCallback(() => {
    const errors = validate();
    setSubmitErrors(errors);
    return Object.keys(errors).length === 0;
  }, [validate]);

  const setFieldError = useCallback((name: PatientFieldName, error: FieldError) => {
    setSubmitErrors((previous) => ({ ...previous, [name]: error }));
  }, []);

  const clearDraft = useCallback(() => {
    draftClosed.current = true;
    clearCreateDraft();
    setDraftSavedAt(null);
  }, []);

  return {
    form,
    today,
    submitErrors,
    liveErrors,
    draftSavedAt,
    fieldValue,
    setFieldValue,
    runValidation,
    setFieldError,
    setFieldReadable,
    toCreateInput: () => toCreateInput(form),
    clearDraft,
  };
}
