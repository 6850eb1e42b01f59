// Stream events arrive far faster than a page can draw. They are queued and
// handed over together once per animation frame, so a long reply costs one
// render per frame instead of one per delta. A hidden window draws no frames;
// a timer hands the queue over then, so the reply still grows.

export type Cancel = () => void;
export type Scheduler = (run: () => void) => Cancel;

const HIDDEN_WINDOW_MS = 250;

export const nextFrame: Scheduler = (run) => {
  let fired = false;
  const once = () => {
    if (fired) return;
    fired = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    run();
  };
  const frame = requestAnimationFrame(once);
  const timer = setTimeout(once, HIDDEN_WINDOW_MS);
  return () => {
    fired = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
};

export interface FrameBatch<T> {
  push(item: T): void;
  // Hands over what is queued now (the stream has ended); later pushes are
  // queued again.
  flush(): void;
}

export function createFrameBatch<T>(apply: (items: T[]) => void, schedule: Scheduler = nextFrame): FrameBatch<T> {
  let queue: T[] = [];
  let cancel: Cancel | null = null;
  const flush = () => {
    cancel?.();
    cancel = null;
    if (queue.length === 0) return;
    const items = queue;
    queue = [];
    apply(items);
  };
  return {
    push(item) {
      queue.push(item);
      if (!cancel) cancel = schedule(flush);
    },
    flush,
  };
}
