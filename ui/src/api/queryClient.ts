import { type InvalidateOptions, type InvalidateQueryFilters, QueryClient, type QueryKey } from '@tanstack/react-query';
import { effectOf, EVERYTHING, keptAnswers, keyIsUnder, READ } from './commandEffects';
import { queryKeys } from './queryKeys';
import { onCommandAccepted } from './transport';

export { queryKeys } from './queryKeys';

// The dashboard's figures and recent patients are derived from the sessions
// and the patients: whatever marks either of those stale marks them stale
// too, whether or not a list of them is in the cache at that moment.
//
// While the cache is in use by the page (between mount and unmount), every
// command the core accepts marks stale the kept answers it can change, as
// the table of commandEffects.ts says; the answers a screen shows are asked
// again at once.
class PracticeQueryClient extends QueryClient {
  private users = 0;
  private stopHearing: (() => void) | null = null;

  override mount(): void {
    super.mount();
    this.users += 1;
    if (this.users === 1) this.stopHearing = onCommandAccepted((command) => void this.refreshAfter(command));
  }

  override unmount(): void {
    super.unmount();
    this.users = Math.max(0, this.users - 1);
    if (this.users === 0) {
      this.stopHearing?.();
      this.stopHearing = null;
    }
  }

  // Marks stale every kept answer that a success of `command` can change.
  refreshAfter(command: string): Promise<void> {
    const effect = effectOf(command);
    if (effect === READ) return Promise.resolve();
    if (effect === EVERYTHING) return super.invalidateQueries();
    if (effect.length === 0) return Promise.resolve();
    const prefixes = effect.map((name) => keptAnswers[name]);
    return super.invalidateQueries({ predicate: (query) => prefixes.some((prefix) => keyIsUnder(query.queryKey, prefix)) });
  }

  override invalidateQueries<TTaggedQueryKey extends QueryKey = QueryKey>(
    filters?: InvalidateQueryFilters<TTaggedQueryKey>,
    options?: InvalidateOptions,
  ): Promise<void> {
    const first = filters?.queryKey?.[0];
    const done = super.invalidateQueries(filters, options);
    if (first !== queryKeys.sessions.all[0] && first !== queryKeys.patients.all[0]) return done;
    // A dashboard already asking keeps its call rather than asking twice.
    return Promise.all([
      done,
      super.invalidateQueries({ queryKey: queryKeys.dashboard.all }, { ...options, cancelRefetch: false }),
    ]).then(() => undefined);
  }
}

// One cache for the whole page. A result younger than 30 s is served without
// a new call; a failed call is not retried: the screen shows its error state
// until the next invalidation or visit. Reads that only writes change keep
// their result until a write invalidates it (`staleTime: Infinity` where they
// are asked for).
export function createQueryClient(): QueryClient {
  return new PracticeQueryClient({
    defaultOptions: {
      queries: { staleTime: 30_000, retry: false },
      mutations: { retry: false },
    },
  });
}

export const queryClient = createQueryClient();
