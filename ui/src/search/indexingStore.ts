import { create } from 'zustand';

// What the embedding worker of the core is doing, from its
// `indexing://status` events: shown in the top bar while notes are indexed,
// and while the model cannot be fetched (searches then go by words only).
export interface IndexingState {
  phase: 'idle' | 'loading_model' | 'indexing' | 'words_only';
  done: number;
  total: number;
  setStatus: (status: string | undefined, done?: number, total?: number) => void;
}

export const useIndexingStore = create<IndexingState>((set) => ({
  phase: 'idle',
  done: 0,
  total: 0,
  setStatus: (status, done, total) => {
    if (status === 'loading_model') set({ phase: 'loading_model', done: 0, total: 0 });
    else if (status === 'indexing') set({ phase: 'indexing', done: done ?? 0, total: total ?? 0 });
    else if (status === 'model_unreachable') set({ phase: 'words_only', done: 0, total: 0 });
    else set({ phase: 'idle', done: 0, total: 0 });
  },
}));
