// The MLX environment's install status for a page: read once, then every
// 500 ms while `poll` says so, and replaced by every "mlx-bootstrap-progress"
// event. `running` is the page's "an environment action runs" flag; a
// finished event ends it.

import { useCallback, useEffect, useState } from 'react';

import { client } from '../api/client';
import { listen } from '../bridge';
import { usePolling } from '../ui/usePolling';
import { type BootstrapStatus, bootstrapStatusFrom } from './bootstrap';

export const BOOTSTRAP_EVENT = 'mlx-bootstrap-progress';
const BOOTSTRAP_POLL_MS = 500;

export function useBootstrap(poll: (status: BootstrapStatus | null, running: boolean) => boolean) {
  const [status, setStatus] = useState<BootstrapStatus | null>(null);
  const [running, setRunning] = useState(false);

  const read = useCallback(async () => {
    const answer = await client.getMlxBootstrapStatus();
    const next = answer.success ? bootstrapStatusFrom(answer.data) : null;
    if (next) setStatus(next);
  }, []);

  useEffect(() => {
    void read();
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen(BOOTSTRAP_EVENT, (payload) => {
      const next = bootstrapStatusFrom(payload);
      if (!next) return;
      setStatus(next);
      if (next.finished) setRunning(false);
    }).then(
      (stop) => (gone ? stop() : (unlisten = stop)),
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [read]);

  usePolling(read, BOOTSTRAP_POLL_MS, { enabled: poll(status, running), immediate: false });

  return { status, running, setRunning, read };
}
