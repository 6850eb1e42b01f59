import { describe, expect, it, vi } from 'vitest';

import { type Scheduler, createFrameBatch, nextFrame } from './frameBatch';

// A scheduler the test drives: frame() runs what is waiting for the next frame.
function manualFrames() {
  let waiting: (() => void) | null = null;
  const schedule: Scheduler = (run) => {
    waiting = run;
    return () => {
      if (waiting === run) waiting = null;
    };
  };
  return {
    schedule,
    pending: () => waiting !== null,
    frame() {
      const run = waiting;
      waiting = null;
      run?.();
    },
  };
}

describe('frame batches', () => {
  it('hands everything pushed before a frame over once, in order', () => {
    const frames = manualFrames();
    const applied: number[][] = [];
    const batch = createFrameBatch<number>((items) => applied.push(items), frames.schedule);
    [1, 2, 3].forEach(batch.push);
    expect(applied).toEqual([]);
    frames.frame();
    batch.push(4);
    frames.frame();
    frames.frame();
    expect(applied).toEqual([[1, 2, 3], [4]]);
  });

  it('a flush hands the queue over at once and leaves no frame that would repeat it', () => {
    const frames = manualFrames();
    const applied: string[][] = [];
    const batch = createFrameBatch<string>((items) => applied.push(items), frames.schedule);
    batch.push('a');
    batch.push('b');
    batch.flush();
    expect(applied).toEqual([['a', 'b']]);
    expect(frames.pending()).toBe(false);
    batch.flush();
    batch.push('c');
    frames.frame();
    expect(applied).toEqual([['a', 'b'], ['c']]);
  });

  it('an item pushed while a batch is applied waits for the next frame', () => {
    const frames = manualFrames();
    const applied: number[][] = [];
    const batch = createFrameBatch<number>((items) => {
      applied.push(items);
      if (items[0] === 1) batch.push(2);
    }, frames.schedule);
    batch.push(1);
    frames.frame();
    expect(applied).toEqual([[1]]);
    frames.frame();
    expect(applied).toEqual([[1], [2]]);
  });

  it.each([
    { name: 'a hidden window (no frames drawn) gets the queue from the timer', frameAfterMs: null, handedAtMs: 250 },
    { name: 'a drawn frame hands the queue over and the timer adds nothing', frameAfterMs: 16, handedAtMs: 16 },
  ])('$name', ({ frameAfterMs, handedAtMs }) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const frames = new Map<number, FrameRequestCallback>();
    vi.stubGlobal('requestAnimationFrame', (run: FrameRequestCallback) => {
      frames.set(frames.size + 1, run);
      return frames.size;
    });
    vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
    try {
      const applied: Array<[number, number[]]> = [];
      const start = Date.now();
      const batch = createFrameBatch<number>((items) => applied.push([Date.now() - start, items]), nextFrame);
      batch.push(1);
      batch.push(2);
      if (frameAfterMs !== null) {
        vi.advanceTimersByTime(frameAfterMs);
        for (const run of [...frames.values()]) run(0);
      }
      vi.advanceTimersByTime(1000);
      expect(applied).toEqual([[handedAtMs, [1, 2]]]);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});
