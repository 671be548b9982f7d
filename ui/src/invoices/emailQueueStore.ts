import { create } from 'zustand';
import type { JobView } from './emailSend';

interface EmailQueueState {
  isVisible: boolean;
  isMinimized: boolean;
  isDetailsOpen: boolean;
  // Every job queued or seen by this page; kept until the page reloads.
  jobs: Record<string, JobView>;
  addJob: (jobId: string) => void;
  updateJob: (view: JobView) => void;
  dismiss: () => void;
  toggleMinimized: () => void;
  openDetails: () => void;
  closeDetails: () => void;
}

// The page's send queue: the jobs it follows and how the panel shows.
export const useEmailQueueStore = create<EmailQueueState>((set) => ({
  isVisible: false,
  isMinimized: false,
  isDetailsOpen: false,
  jobs: {},
  addJob: (jobId) =>
    set((state) => ({
      isVisible: true,
      isMinimized: false,
      jobs: {
        ...state.jobs,
        [jobId]: {
          jobId,
          status: 'running',
          sent: 0,
          total: 0,
          error: null,
          recipient: null,
          deliveries: [],
          warnings: [],
          updatedAt: Date.now(),
        },
      },
    })),
  updateJob: (view) => set((state) => ({ jobs: { ...state.jobs, [view.jobId]: { ...view, updatedAt: Date.now() } } })),
  dismiss: () => set({ isVisible: false, isMinimized: false, isDetailsOpen: false }),
  toggleMinimized: () => set((state) => ({ isMinimized: !state.isMinimized })),
  openDetails: () => set({ isDetailsOpen: true, isVisible: true, isMinimized: false }),
  closeDetails: () => set({ isDetailsOpen: false }),
}));
