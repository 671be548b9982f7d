import { invokeCommand } from './client';

export const supportApi = {
  openSupportPage: (request: { locale: string }) => invokeCommand<null>('open_support_page', { ...request }),
} as const;
