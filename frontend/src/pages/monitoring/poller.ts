// The monitoring page's reads: at once, then every interval, but only while
// the document is visible; becoming visible again reads at once. A turn is
// skipped while the previous read is still pending.

export const MONITOR_INTERVAL_MS = 5000;

export function pollWhileVisible(read: () => Promise<unknown>, intervalMs: number, doc: Document = document): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let pending = false;
  let stopped = false;

  const tick = () => {
    if (pending || stopped || doc.visibilityState !== 'visible') return;
    pending = true;
    read()
      .catch(() => undefined)
      .finally(() => {
        pending = false;
      });
  };
  const halt = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const resume = () => {
    halt();
    tick();
    timer = setInterval(tick, intervalMs);
  };
  const onVisibility = () => {
    if (doc.visibilityState === 'visible') resume();
    else halt();
  };

  doc.addEventListener('visibilitychange', onVisibility);
  if (doc.visibilityState === 'visible') resume();
  return () => {
    stopped = true;
    halt();
    doc.removeEventListener('visibilitychange', onVisibility);
  };
}
