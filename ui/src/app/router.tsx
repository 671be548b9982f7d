import { BarChart3, CalendarDays, LayoutDashboard } from 'lucide-react';
import { createBrowserRouter, type RouteObject } from 'react-router';
import { BillingTrackingScreen } from '@/invoices/BillingTrackingScreen';
import { SessionProfileScreen } from '@/invoices/SessionProfileScreen';
import { PatientDetailScreen, PatientNotesRoute } from '@/patients/PatientDetailScreen';
import { PatientsScreen } from '@/patients/PatientsScreen';
import { SearchScreen } from '@/search/SearchScreen';
import { SessionsRoute } from '@/sessions/SessionsRoute';
import { SettingsScreen } from '@/settings/SettingsScreen';
import { NotFoundScreen } from './NotFoundScreen';
import { PendingScreen } from './PendingScreen';
import { RootLayout } from './RootLayout';

// The route table under the root layout. Screens not built yet keep their
// place (the sidebar's entries lead to them) and say so.
export const routes: RouteObject[] = [
  {
    path: '/',
    element: <RootLayout />,
    children: [
      { index: true, element: <PendingScreen titleKey="sidebar.dashboard" icon={LayoutDashboard} /> },
      { path: 'patients', element: <PatientsScreen /> },
      { path: 'patients/:id', element: <PatientDetailScreen /> },
      { path: 'patients/:id/notes', element: <PatientNotesRoute /> },
      { path: 'sessions', element: <SessionsRoute /> },
      { path: 'sessions/:id', element: <SessionProfileScreen /> },
      { path: 'billing-tracking', element: <BillingTrackingScreen /> },
      { path: 'agenda', element: <PendingScreen titleKey="sidebar.agenda" icon={CalendarDays} /> },
      { path: 'activity-tracking', element: <PendingScreen titleKey="sidebar.stats" icon={BarChart3} /> },
      { path: 'settings', element: <SettingsScreen /> },
      { path: 'search', element: <SearchScreen /> },
      { path: '*', element: <NotFoundScreen /> },
    ],
  },
];

export function createAppRouter() {
  return createBrowserRouter(routes);
}
