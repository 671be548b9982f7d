import { useEffect, useState } from 'react';
import { appApi } from '@/api/app';
import { isInShell } from '@/api/client';

const UNKNOWN_VERSION = '0.0.0';
let known: string | null = null;

// The application version as the shell reports it, else "0.0.0" (outside the
// shell, or when it cannot tell). Known versions are kept for the page's life.
export async function readAppVersion(): Promise<string> {
  if (known) return known;
  if (!isInShell()) return UNKNOWN_VERSION;
  try {
    const value = await appApi.version();
    if (typeof value === 'string' && value.trim() !== '') known = value.trim();
  } catch {
    // The shell cannot tell.
  }
  return known ?? UNKNOWN_VERSION;
}

// The application version for display; "0.0.0" until known.
export function useAppVersion(): string {
  const [version, setVersion] = useState(known ?? UNKNOWN_VERSION);
  useEffect(() => {
    if (known || !isInShell()) return;
    let alive = true;
    void readAppVersion().then((value) => {
      if (alive) setVersion(value);
    });
    return () => {
      alive = false;
    };
  }, []);
  return version;
}
