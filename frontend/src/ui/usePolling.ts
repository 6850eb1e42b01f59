// Periodic background reads. A turn is skipped while the previous call is
// still pending; failures stay silent (the next turn tries again); polling
// stops with the component or when disabled.

import { useEffect, useRef } from 'react';

export interface PollingOptions {
  enabled?: boolean;
  immediate?: boolean;
}

// Starts polling outside React; answers the function that stops it.
export function startPolling(fn: () => Promise<unknown>, intervalMs: number, immediate = true): () => void {
  let stopped = false;
  let pending = false;
  const turn = () => {
    if (stopped || pending) return;
    pending = true;
    let call: Promise<unknown>;
    try {
      call = Promise.resolve(fn());
    } catch {
      call = Promise.resolve();
    }
    call.catch(() => undefined).finally(() => (pending = false));
  };
  if (immediate) turn();
  const timer = setInterval(turn, intervalMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

export function usePolling(
  fn: () => Promise<unknown>,
  intervalMs: number,
  { enabled = true, immediate = true }: PollingOptions = {},
): void {
  const latest = useRef(fn);
  useEffect(() => {
    latest.current = fn;
  });
  useEffect(() => {
    if (!enabled) return undefined;
    return startPolling(() => latest.current(), intervalMs, immediate);
  }, [enabled, intervalMs, immediate]);
}
