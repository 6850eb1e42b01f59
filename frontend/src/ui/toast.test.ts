import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { closeToast, currentToasts, pauseToast, resumeToast, subscribeToasts, toast, toastText } from './toast';

const titles = () => currentToasts().map((item) => toastText(item.title));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const item of currentToasts()) toast.dismiss(item.id);
  vi.useRealTimers();
});

describe('toasts', () => {
  it('keeps at most five, dropping the oldest', () => {
    for (const n of [1, 2, 3, 4, 5, 6]) toast.info(`t${n}`);
    expect(titles()).toEqual(['t2', 't3', 't4', 't5', 't6']);
    // The dropped one's countdown is gone with it; the others still close on time.
    vi.advanceTimersByTime(5_000);
    expect(titles()).toEqual([]);
  });

  it.each([
    ['success', 5_000],
    ['warning', 5_000],
    ['info', 5_000],
    ['error', 8_000],
  ] as const)('%s closes itself after %i ms', (kind, ms) => {
    toast[kind]('title', 'message');
    vi.advanceTimersByTime(ms - 1);
    expect(currentToasts()).toMatchObject([{ kind, title: 'title', message: 'message' }]);
    vi.advanceTimersByTime(1);
    expect(currentToasts()).toEqual([]);
  });

  it.each(['success', 'error'] as const)('%s given its own duration closes after it, not after the default', (kind) => {
    const id = toast[kind]('short', undefined, 3_200);
    vi.advanceTimersByTime(1_000);
    pauseToast(id);
    vi.advanceTimersByTime(10_000);
    resumeToast(id);
    vi.advanceTimersByTime(2_199);
    expect(titles()).toEqual(['short']);
    vi.advanceTimersByTime(1);
    expect(titles()).toEqual([]);
  });

  it('a loading toast stays, cannot be closed by hand, and goes when dismissed', () => {
    const id = toast.loading('working');
    vi.advanceTimersByTime(60_000);
    closeToast(id);
    expect(titles()).toEqual(['working']);
    toast.dismiss(id);
    expect(titles()).toEqual([]);
  });

  it('hovering pauses the countdown and leaving continues it', () => {
    const id = toast.success('saved');
    vi.advanceTimersByTime(3_000);
    pauseToast(id);
    vi.advanceTimersByTime(30_000);
    expect(titles()).toEqual(['saved']);
    resumeToast(id);
    vi.advanceTimersByTime(1_999);
    expect(titles()).toEqual(['saved']);
    vi.advanceTimersByTime(1);
    expect(titles()).toEqual([]);
  });

  it('closing by hand removes one and tells the listeners', () => {
    const seen: string[][] = [];
    const stop = subscribeToasts(() => seen.push(titles()));
    const a = toast.error('a');
    toast.info('b');
    closeToast(a);
    stop();
    toast.info('c');
    expect(seen).toEqual([['a'], ['a', 'b'], ['b']]);
  });
});
