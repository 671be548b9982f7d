import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '@/test/fakeCore';
import { useFirstPaintDone } from './RootLayout';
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

describe('what waits for the first paint', () => {
  it('goes ahead in the task after the first frame', async () => {
    vi.useFakeTimers();
    let frame: FrameRequestCallback | null = null;
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => {
      frame = callback;
      return 1;
    });
    const { result } = renderHook(() => useFirstPaintDone());
    expect(result.current).toBe(false);
    await act(async () => {
      frame!(0);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(result.current).toBe(true);
  });

  it('goes ahead after a while in a hidden window, whose frames never come', async () => {
    vi.useFakeTimers();
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 1);
    const { result } = renderHook(() => useFirstPaintDone());
    await act(() => vi.advanceTimersByTimeAsync(249));
    expect(result.current).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(result.current).toBe(true);
  });
});
