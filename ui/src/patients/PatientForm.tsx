import { PatientCreateWizard } from './PatientCreateWizard';
import { PatientEditDialog } from './PatientEditDialog';
import type { Patient } from './types';

export interface PatientFormProps {
  patientId: string | null;
  onSaved: (patient: Patient) => void;
  onCancel: () => void;
  // The edit dialog's: where the focus goes once it is closed, when what
  // opened it is gone.
  returnFocus?: () => HTMLElement | null | undefined;
}

// One form for both uses: the edit dialog for a known patient, the creation
// wizard otherwise.
export function PatientForm({ patientId, onSaved, onCancel, returnFocus }: PatientFormProps) {
  return patientId !== null ? (
    <PatientEditDialog patientId={patientId} onSaved={onSaved} onCancel={onCancel} returnFocus={returnFocus} />
  ) : (
    <PatientCreateWizard onSaved={onSaved} onCancel={onCancel} />
  );
}
