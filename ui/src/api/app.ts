import { invoke } from './client';

// What the page asks of the program around it: its version and the system's
// browser.
export const appApi = {
  version: () => invoke('plugin:app|version'),
  openUrl: (url: string) => invoke('plugin:opener|open_url', { url }),
} as const;
