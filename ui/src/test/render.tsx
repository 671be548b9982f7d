import { QueryClientProvider } from '@tanstack/react-query';
import { render, type RenderResult } from '@testing-library/react';
import type { ReactElement, ReactNode } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { createQueryClient } from '@/api/queryClient';
import { Toaster } from '@/components/ui';
import { I18nProvider } from '@/i18n/react';

// Renders a piece of the interface with the providers of the page.
export function renderWithProviders(ui: ReactElement, { route = '/' }: { route?: string } = {}): RenderResult {
  const client = createQueryClient();
  const Wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <I18nProvider>
        {children}
        <Toaster />
      </I18nProvider>
    </QueryClientProvider>
  );
  const router = createMemoryRouter([{ path: '*', element: ui }], { initialEntries: [route] });
  return render(<RouterProvider router={router} />, { wrapper: Wrapper });
}
