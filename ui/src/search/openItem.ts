import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useCallback } from 'react';
import { useNavigate } from 'react-router';
import { patientsApi } from '@/api/patients';
import { queryKeys } from '@/api/queryClient';
import { useNavigationStore } from '@/stores/navigation';
import type { SearchItem } from './items';

// The session a note hit belongs to: the patient's session whose start is
// the note's session date (the hit carries the date, not the session).
async function sessionOfNote(client: QueryClient, item: SearchItem): Promise<string | null> {
  if (!item.sessionDate) return null;
  try {
    const timeline = await client.fetchQuery({
      queryKey: queryKeys.patients.timeline(item.patientId),
      queryFn: () => patientsApi.getTimeline(item.patientId),
    });
    const session = (timeline ?? []).find((entry) => entry.date_start === item.sessionDate);
    return session ? String(session.session_id) : null;
  } catch {
    return null;
  }
}

// Opens a result: a patient on the overview of their record, a note on the
// notes tab at its session's note.
export function useOpenSearchItem() {
  const navigate = useNavigate();
  const client = useQueryClient();
  return useCallback(
    async (item: SearchItem) => {
      const store = useNavigationStore.getState();
      if (item.kind === 'patient') {
        store.setSelectedPatientId(item.id);
        store.setPatientView('edit');
        store.setInitialPatientTab('overview');
        store.setInitialPatientSessionId(null);
        navigate(`/patients/${item.id}`);
        return;
      }
      if (!item.patientId) return;
      const sessionId = await sessionOfNote(client, item);
      store.setSelectedPatientId(item.patientId);
      store.setPatientView('edit');
      store.setInitialPatientTab('notes');
      store.setInitialPatientSessionId(sessionId);
      navigate(`/patients/${item.patientId}/notes${sessionId ? `?sessionId=${encodeURIComponent(sessionId)}` : ''}`);
    },
    [navigate, client],
  );
}
