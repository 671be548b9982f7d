import { useEffect, useState } from 'react';
import { invokeRaw, isInShell } from '@/api/client';

const UNKNOWN_VERSION = '0.0.0';
let known: string | null = null;

// The application version as the shell reports it; "0.0.0" until known and
// when the shell cannot tell.
export function useAppVersion(): string {
  const [version, setVersion] = useState(known ?? UNKNOWN_VERSION);
  useEffect(() => {
    if (known || !isInShell()) return;
    let alive = true;
    invokeRaw<string>('plugin:app|version')
      .then((value) => {
        if (typeof value === 'string' && value.trim() !== '') {
          known = value.trim();
          if (alive) setVersion(known);
        }
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  return version;
}
