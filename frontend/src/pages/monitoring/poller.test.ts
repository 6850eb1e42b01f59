import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pollWhileVisible } from './poller';

// A document reduced to what the poller reads: its visibility and the
// visibilitychange event.
class FakeDocument extends EventTarget {
  visibilityState: DocumentVisibilityState = 'visible';
}

let doc: FakeDocument;
let visibility: DocumentVisibilityState;

function setVisibility(state: DocumentVisibilityState) {
  doc.visibilityState = state;
  doc.dispatchEvent(new Event('visibilitychange'));
}

function poll(read: () => Promise<unknown>, intervalMs: number) {
  doc.visibilityState = visibility;
  return pollWhileVisible(read, intervalMs, doc as unknown as Document);
}

beforeEach(() => {
  vi.useFakeTimers();
  doc = new FakeDocument();
  visibility = 'visible';
});

afterEach(() => {
  vi.useRealTimers();
});

describe('polling while visible', () => {
  it('reads at once and then every interval', async () => {
    const read = vi.fn(() => Promise.resolve());
    const stop = poll(read, 5000);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(4999);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(read).toHaveBeenCalledTimes(2);
    stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(read).toHaveBeenCalledTimes(2);
  });

  it('stops reading while hidden and reads as soon as it is visible again', async () => {
    const read = vi.fn(() => Promise.resolve());
    const stop = poll(read, 5000);
    await vi.advanceTimersByTimeAsync(2000);
    setVisibility('hidden');
    await vi.advanceTimersByTimeAsync(60000);
    expect(read).toHaveBeenCalledTimes(1);

    setVisibility('visible');
    expect(read).toHaveBeenCalledTimes(2);
    // The interval restarts from the visible moment, not from the old schedule.
    await vi.advanceTimersByTimeAsync(4999);
    expect(read).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(read).toHaveBeenCalledTimes(3);
    stop();
  });

  it('starts hidden without reading', async () => {
    visibility = 'hidden';
    const read = vi.fn(() => Promise.resolve());
    const stop = poll(read, 5000);
    await vi.advanceTimersByTimeAsync(15000);
    expect(read).not.toHaveBeenCalled();
    setVisibility('visible');
    expect(read).toHaveBeenCalledTimes(1);
    stop();
  });

  it('skips turns while a read is pending and keeps going after a failed read', async () => {
    let finish: () => void = () => undefined;
    const read = vi
      .fn<() => Promise<void>>()
      .mockImplementationOnce(() => new Promise<void>((resolve) => (finish = resolve)))
      .mockImplementationOnce(() => Promise.reject(new Error('down')))
      .mockImplementation(() => Promise.resolve());
    const stop = poll(read, 1000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(read).toHaveBeenCalledTimes(1);
    finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect(read).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(read).toHaveBeenCalledTimes(3);
    stop();
  });

  it('no longer listens for visibility after stop', () => {
    const read = vi.fn(() => Promise.resolve());
    poll(read, 5000)();
    setVisibility('hidden');
    setVisibility('visible');
    expect(read).toHaveBeenCalledTimes(1);
  });
});
