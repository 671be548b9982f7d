import { useCallback, useState } from 'react';
import { useNavigate } from 'react-router';
import { useNavigationStore } from '@/stores/navigation';
import { PatientForm } from './PatientForm';
import { PatientList } from './PatientList';
import './patients.css';

// The "/patients" route: the register, with the edit dialog opened from a
// row's menu.
export function PatientsScreen() {
  const navigate = useNavigate();
  const setSelectedPatientId = useNavigationStore((s) => s.setSelectedPatientId);
  const setPatientView = useNavigationStore((s) => s.setPatientView);
  const resetPatientNavigation = useNavigationStore((s) => s.resetPatientNavigation);
  const [editing, setEditing] = useState<string | null>(null);
  // A new list after a save: search, filters, sort and page start over.
  const [listKey, setListKey] = useState(0);

  const add = useCallback(() => {
    setSelectedPatientId(null);
    setPatientView('create');
    navigate('/patients/new');
  }, [navigate, setPatientView, setSelectedPatientId]);

  const open = useCallback(
    (id: string) => {
      setSelectedPatientId(id);
      setPatientView('edit');
      navigate(`/patients/${id}`);
    },
    [navigate, setPatientView, setSelectedPatientId],
  );

  return (
    <div className="screen patients-screen" onFocus={() => resetPatientNavigation()}>
      <PatientList key={listKey} onAdd={add} onOpen={open} onEdit={setEditing} />
      {editing !== null ? (
        <PatientForm
          patientId={editing}
          // After a save the list is drawn anew: the focus goes back to the
          // same patient's menu button in it.
          returnFocus={() => document.querySelector<HTMLElement>(`[data-patient-actions="${editing}"]`)}
          onSaved={() => {
            setEditing(null);
            setListKey((key) => key + 1);
          }}
          onCancel={() => setEditing(null)}
        />
      ) : null}
    </div>
  );
}
