// The confirmation dialog: confirm({...}) from anywhere, shown by the one
// <ConfirmHost/> of the shell. The confirm button reads "…" while the action
// runs; the dialog closes when the action ends, whether it succeeded or not.

import { useState, useSyncExternalStore } from 'react';
import { Dialog } from 'radix-ui';

import { Button } from './components';

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
  action: () => unknown;
}

interface Pending extends ConfirmOptions {
  settle: (confirmed: boolean) => void;
}

let pending: Pending | null = null;
const listeners = new Set<() => void>();

function set(next: Pending | null) {
  pending = next;
  for (const listener of listeners) listener();
}

// Asks; answers true once the confirmed action has ended, false when the
// dialog was dismissed. A new question replaces an open one (dismissing it).
export function confirm(options: ConfirmOptions): Promise<boolean> {
  pending?.settle(false);
  return new Promise((resolve) => set({ ...options, settle: resolve }));
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function ConfirmHost({ cancelText, confirmText }: { cancelText: string; confirmText: string }) {
  const current = useSyncExternalStore(subscribe, () => pending, () => null);
  const [running, setRunning] = useState(false);

  const close = (confirmed: boolean) => {
    if (!current) return;
    current.settle(confirmed);
    if (pending === current) set(null);
  };

  const run = async () => {
    if (!current || running) return;
    setRunning(true);
    try {
      await current.action();
    } catch {
      // The action shows its own failure.
    } finally {
      setRunning(false);
      close(true);
    }
  };

  return (
    <Dialog.Root open={current !== null} onOpenChange={(open) => !open && !running && close(false)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" data-testid="confirm-dialog">
          <Dialog.Title className="dialog-title">{current?.title}</Dialog.Title>
          <Dialog.Description className="dialog-message">{current?.message}</Dialog.Description>
          <div className="dialog-actions">
            <Button onClick={() => close(false)} disabled={running}>
              {current?.cancelText ?? cancelText}
            </Button>
            <Button variant={current?.danger ? 'danger' : 'primary'} onClick={run} disabled={running}>
              {running ? '…' : (current?.confirmText ?? confirmText)}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
