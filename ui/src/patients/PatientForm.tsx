import { PatientCreateWizard } from './PatientCreateWizard';
import { PatientEditDialog } from './PatientEditDialog';
import type { Patient } from './types';

export interface PatientFormProps {
  patientId: string | null;
  onSaved: (patient: Patient) => void;
  onCancel: () => void;
}

// One form for both uses: the edit dialog for a known patient, the creation
// wizard otherwise.
export function PatientForm({ patientId, onSaved, onCancel }: PatientFormProps) {
  return patientId !== null ? (
    <PatientEditDialog patientId={patientId} onSaved={onSaved} onCancel={onCancel} />
  ) : (
    <PatientCreateWizard onSaved={onSaved} onCancel={onCancel} />
  );
}
