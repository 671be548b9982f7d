import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '@/test/fakeCore';
import { whenFirstScreenCanShow } from './startup';

afterEach(() => {
  vi.useRealTimers();
});

// Whether the promise has settled once every timer and callback due by now ran.
async function settledAfter(promise: Promise<void>, ms: number): Promise<boolean> {
  let settled = false;
  void promise.then(() => (settled = true));
  await vi.advanceTimersByTimeAsync(ms);
  return settled;
}

describe('the wait before the first render', () => {
  it('ends as soon as the last need has settled, failures included', async () => {
    vi.useFakeTimers();
    const dictionary = deferred();
    const account = deferred();
    const wait = whenFirstScreenCanShow([dictionary.promise, account.promise], 250);
    dictionary.resolve({});
    expect(await settledAfter(wait, 10)).toBe(false);
    account.reject(new Error('the core is not there'));
    expect(await settledAfter(wait, 0)).toBe(true);
  });

  it('ends at its limit when a need never answers', async () => {
    vi.useFakeTimers();
    const hanging = deferred();
    const wait = whenFirstScreenCanShow([Promise.resolve(), hanging.promise], 250);
    expect(await settledAfter(wait, 249)).toBe(false);
    expect(await settledAfter(wait, 1)).toBe(true);
  });
});
