import { invokeCommand } from './client';

export interface FileFilter {
  name: string;
  extensions: string[];
}

// The host's own facilities (native dialogs, the user's folders). In the
// loopback server the dialogs do not exist and are refused.
export const shellApi = {
  // One file chosen in the native dialog, or null when it was cancelled.
  pickFile: (filters: FileFilter[]) =>
    invokeCommand<string | null>('plugin:dialog|open', { options: { multiple: false, directory: false, filters } }),
  homeDir: () => invokeCommand<string>('plugin:path|resolve_directory', { directory: 'home' }),
  joinPath: (...paths: string[]) => invokeCommand<string>('plugin:path|join', { paths }),
} as const;
