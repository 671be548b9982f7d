import { lazy, useState, type ComponentType, type LazyExoticComponent } from 'react';

// A component of a module loaded the first time it is rendered: the page's
// first script then leaves it out.
export function lazyNamed<M extends Record<K, ComponentType<any>>, K extends keyof M & string>(
  load: () => Promise<M>,
  name: K,
): LazyExoticComponent<M[K]> {
  return lazy(() => load().then((module) => ({ default: module[name] })));
}

// True from the first time `flag` is, for good: a dialog loaded when first
// opened then stays mounted, and closes as it always did.
export function useStaysTrue(flag: boolean): boolean {
  const [seen, setSeen] = useState(flag);
  if (flag && !seen) setSeen(true);
  return seen || flag;
}
