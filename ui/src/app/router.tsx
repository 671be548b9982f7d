import { createBrowserRouter, type RouteObject } from 'react-router';
import { lazyNamed } from '@/lib/lazyNamed';
import { NotFoundScreen } from './NotFoundScreen';
import { RootLayout } from './RootLayout';

// The screens are loaded when first shown: the page's first script then
// holds only the start gate and the shell, which is what a practitioner
// waits for when the program opens. They are components loaded on their
// first render (not routes loaded before the router starts), so that the
// gate never waits for the code of the screen behind it.
const DashboardScreen = lazyNamed(() => import('@/dashboard/DashboardScreen'), 'DashboardScreen');
const PatientsScreen = lazyNamed(() => import('@/patients/PatientsScreen'), 'PatientsScreen');
const PatientDetailScreen = lazyNamed(() => import('@/patients/PatientDetailScreen'), 'PatientDetailScreen');
const PatientNotesRoute = lazyNamed(() => import('@/patients/PatientDetailScreen'), 'PatientNotesRoute');
const SessionsRoute = lazyNamed(() => import('@/sessions/SessionsRoute'), 'SessionsRoute');
const SessionProfileScreen = lazyNamed(() => import('@/invoices/SessionProfileScreen'), 'SessionProfileScreen');
const BillingTrackingScreen = lazyNamed(() => import('@/invoices/BillingTrackingScreen'), 'BillingTrackingScreen');
const AgendaRoute = lazyNamed(() => import('@/agenda/AgendaRoute'), 'AgendaRoute');
const ActivityTrackingScreen = lazyNamed(() => import('@/activity/ActivityTrackingScreen'), 'ActivityTrackingScreen');
const SettingsScreen = lazyNamed(() => import('@/settings/SettingsScreen'), 'SettingsScreen');
const SearchScreen = lazyNamed(() => import('@/search/SearchScreen'), 'SearchScreen');

// The route table under the root layout. Screens not built yet keep their
// place (the sidebar's entries lead to them) and say so.
export const routes: RouteObject[] = [
  {
    path: '/',
    element: <RootLayout />,
    children: [
      { index: true, element: <DashboardScreen /> },
      { path: 'patients', element: <PatientsScreen /> },
      { path: 'patients/:id', element: <PatientDetailScreen /> },
      { path: 'patients/:id/notes', element: <PatientNotesRoute /> },
      { path: 'sessions', element: <SessionsRoute /> },
      { path: 'sessions/:id', element: <SessionProfileScreen /> },
      { path: 'billing-tracking', element: <BillingTrackingScreen /> },
      { path: 'agenda', element: <AgendaRoute /> },
      { path: 'activity-tracking', element: <ActivityTrackingScreen /> },
      { path: 'settings', element: <SettingsScreen /> },
      { path: 'search', element: <SearchScreen /> },
      { path: '*', element: <NotFoundScreen /> },
    ],
  },
];

export function createAppRouter() {
  return createBrowserRouter(routes);
}
