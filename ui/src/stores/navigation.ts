import { create } from 'zustand';

export interface AgendaSearch {
  view: 'day' | 'week' | 'month';
  showCancelled: boolean;
}

interface NavigationState {
  selectedMenu: string;
  selectedSection: string;
  patientView: 'list' | 'create' | 'edit';
  selectedPatientId: string | null;
  initialPatientTab: string;
  initialPatientSessionId: string | null;
  searchQuery: string;
  lastAgendaSearch: AgendaSearch;
  selectMenu: (section: string, menu: string) => void;
  setPatientView: (view: NavigationState['patientView']) => void;
  setSelectedPatientId: (id: string | null) => void;
  setInitialPatientTab: (tab: string) => void;
  setInitialPatientSessionId: (id: string | null) => void;
  setSearchQuery: (query: string) => void;
  setLastAgendaSearch: (search: AgendaSearch) => void;
  resetPatientNavigation: () => void;
}

// Page-wide navigation memory shared by the sidebar and the screens.
export const useNavigationStore = create<NavigationState>((set) => ({
  selectedMenu: 'dashboard',
  selectedSection: 'main',
  patientView: 'list',
  selectedPatientId: null,
  initialPatientTab: 'overview',
  initialPatientSessionId: null,
  searchQuery: '',
  lastAgendaSearch: { view: 'week', showCancelled: true },
  selectMenu: (section, menu) =>
    set({ selectedSection: section, selectedMenu: menu, patientView: 'list', selectedPatientId: null }),
  setPatientView: (patientView) => set({ patientView }),
  setSelectedPatientId: (selectedPatientId) => set({ selectedPatientId }),
  setInitialPatientTab: (initialPatientTab) => set({ initialPatientTab }),
  setInitialPatientSessionId: (initialPatientSessionId) => set({ initialPatientSessionId }),
  setSearchQuery: (searchQuery) => set({ searchQuery }),
  setLastAgendaSearch: (lastAgendaSearch) => set({ lastAgendaSearch }),
  resetPatientNavigation: () =>
    set({ patientView: 'list', initialPatientTab: 'overview', selectedPatientId: null, initialPatientSessionId: null }),
}));
