// The shell's shared state and flows for every page: useShell().

import { type ReactNode, createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';

import { client } from '../api/client';
import { getLocale, t } from '../i18n';
import { confirm } from '../ui/confirm';
import { toast } from '../ui/toast';
import { usePolling } from '../ui/usePolling';
import { type ShellState, type ShellStore, createShellStore, filterModels } from './shellStore';
import { SHELL_POLL_MS } from './startup';

const ShellContext = createContext<ShellStore | null>(null);

export function ShellProvider({ modelsLibraryRoot, children }: { modelsLibraryRoot: string | null; children: ReactNode }) {
  const [store] = useState(() => createShellStore({ client, toast, confirm, t, locale: getLocale }));
  useEffect(() => {
    store.set({ modelsLibraryRoot });
  }, [store, modelsLibraryRoot]);
  useEffect(() => {
    void store.start();
    return () => store.stop();
  }, [store]);
  // Three reads, each skipping only its own turn while it is still pending.
  usePolling(store.refreshCacheStats, SHELL_POLL_MS, { immediate: false });
  usePolling(store.refreshTasks, SHELL_POLL_MS, { immediate: false });
  usePolling(store.refreshLoaded, SHELL_POLL_MS, { immediate: false });
  return <ShellContext.Provider value={store}>{children}</ShellContext.Provider>;
}

export type Shell = ShellState & { filteredModels: ShellState['localModels'] } & Omit<ShellStore, 'getState' | 'subscribe'>;

export function useShell(): Shell {
  const store = useContext(ShellContext);
  if (!store) throw new Error('useShell outside <ShellProvider>');
  const state = useSyncExternalStore(store.subscribe, store.getState, store.getState);
  const filteredModels = useMemo(() => filterModels(state.localModels, state.modelSearch), [state.localModels, state.modelSearch]);
  const { getState: _get, subscribe: _sub, ...actions } = store;
  return { ...state, filteredModels, ...actions };
}
