import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { startPolling } from './usePolling';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// A poll function whose calls stay pending until the test settles them.
function scripted() {
  const calls: Array<{ resolve: () => void; reject: (e: unknown) => void }> = [];
  const fn = () => new Promise<void>((resolve, reject) => calls.push({ resolve, reject }));
  return { fn, calls };
}

describe('polling', () => {
  it.each([
    [true, [1, 2, 3]],
    [false, [0, 1, 2]],
  ])('immediate %s: one call at start (or not), then one per interval', async (immediate, counts) => {
    const fn = vi.fn(async () => undefined);
    const stop = startPolling(fn, 1_000, immediate);
    const seen = [fn.mock.calls.length];
    for (let i = 0; i < 2; i++) {
      await vi.advanceTimersByTimeAsync(1_000);
      seen.push(fn.mock.calls.length);
    }
    stop();
    expect(seen).toEqual(counts);
  });

  it('skips turns while the previous call is pending', async () => {
    const { fn, calls } = scripted();
    const stop = startPolling(fn, 1_000);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(calls).toHaveLength(1);
    calls[0].resolve();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(calls).toHaveLength(2);
    stop();
  });

  it('a failed call stays silent and the next turn runs', async () => {
    const { fn, calls } = scripted();
    const stop = startPolling(fn, 500);
    calls[0].reject(new Error('core gone'));
    await vi.advanceTimersByTimeAsync(500);
    expect(calls).toHaveLength(2);
    stop();
  });

  it('stops: no call after the stop, even when one was pending', async () => {
    const { fn, calls } = scripted();
    const stop = startPolling(fn, 1_000);
    stop();
    calls[0].resolve();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toHaveLength(1);
  });
});
