import type { ComponentType } from 'react';
import { createBrowserRouter, type RouteObject } from 'react-router';
import { DashboardScreen } from '@/dashboard/DashboardScreen';
import { NotFoundScreen } from './NotFoundScreen';
import { RootLayout } from './RootLayout';

// The screens are loaded when first visited: the page's first script then
// holds only the start gate and the shell, which is what a practitioner
// waits for when the program opens.
function screen<K extends string>(module: Promise<Record<K, ComponentType>>, name: K) {
  return module.then((m) => ({ Component: m[name] }));
}

// The route table under the root layout. Screens not built yet keep their
// place (the sidebar's entries lead to them) and say so.
export const routes: RouteObject[] = [
  {
    path: '/',
    element: <RootLayout />,
    children: [
      { index: true, element: <DashboardScreen /> },
      { path: 'patients', lazy: () => screen(import('@/patients/PatientsScreen'), 'PatientsScreen') },
      { path: 'patients/:id', lazy: () => screen(import('@/patients/PatientDetailScreen'), 'PatientDetailScreen') },
      { path: 'patients/:id/notes', lazy: () => screen(import('@/patients/PatientDetailScreen'), 'PatientNotesRoute') },
      { path: 'sessions', lazy: () => screen(import('@/sessions/SessionsRoute'), 'SessionsRoute') },
      { path: 'sessions/:id', lazy: () => screen(import('@/invoices/SessionProfileScreen'), 'SessionProfileScreen') },
      { path: 'billing-tracking', lazy: () => screen(import('@/invoices/BillingTrackingScreen'), 'BillingTrackingScreen') },
      { path: 'agenda', lazy: () => screen(import('@/agenda/AgendaRoute'), 'AgendaRoute') },
      {
        path: 'activity-tracking',
        lazy: () => screen(import('@/activity/ActivityTrackingScreen'), 'ActivityTrackingScreen'),
      },
      { path: 'settings', lazy: () => screen(import('@/settings/SettingsScreen'), 'SettingsScreen') },
      { path: 'search', lazy: () => screen(import('@/search/SearchScreen'), 'SearchScreen') },
      { path: '*', element: <NotFoundScreen /> },
    ],
  },
];

export function createAppRouter() {
  return createBrowserRouter(routes);
}
