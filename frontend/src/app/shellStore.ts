// The shell's shared state and the model and download flows every page uses.
// Plain TypeScript: <ShellProvider> holds one store and re-renders on change.

import type { Client } from '../api/client';
import { coreText } from '../api/coreText';
import { isRecord } from '../api/json';
import {
  findCompleteLocalCopy,
  findExistingTask,
  findFinishedTask,
  findTaskForLocalModel,
  isFinishedDownload,
  isIncompleteFileError,
  isUnloadedDuringLoad,
  localModelFileName,
  localModelRepo,
  taskFileName,
} from '../api/predicates';
import type { CacheStats, DownloadTask, Model, SmartRecommendations } from '../api/records';
import type { ConfirmOptions } from '../ui/confirm';
import type { ToastText } from '../ui/toast';
import { loadedMessage } from './loadAnswer';
import type { ChatMessage } from './startup';
import { createChatSaver, restoreChatSession } from './startup';

export interface ShellState {
  localModels: Model[];
  modelSearch: string;
  scanning: boolean;
  downloadTasks: DownloadTask[];
  loadedModelIds: string[];
  // The ids whose load this window has asked for and not yet heard back on.
  loadingModelIds: string[];
  cacheStats: CacheStats | null;
  recommendations: SmartRecommendations | null;
  selectedChatModel: string | null;
  chatSessionId: string | null;
  chatMessages: ChatMessage[];
  chatInput: string;
  systemMessage: string;
  modelsLibraryRoot: string | null;
  // The complete text the load-error dialog shows; null while closed.
  loadError: string | null;
  clearingCache: boolean;
}

// A text given as a function is read again whenever the notice is shown, so
// it follows a change of the window's language.
export interface Notifier {
  success(title: ToastText, message?: ToastText): unknown;
  error(title: ToastText, message?: ToastText): unknown;
  warning(title: ToastText, message?: ToastText): unknown;
  info(title: ToastText, message?: ToastText): unknown;
}

export interface ShellDeps {
  client: Client;
  toast: Notifier;
  confirm: (options: ConfirmOptions) => Promise<boolean>;
  t: (key: string, params?: Record<string, string | number>) => string;
  locale: () => string;
}

export interface DownloadRequest {
  modelId: string;
  modelName?: string | null;
  repo?: string | null;
  fileName?: string | null;
  quantization?: string | null;
}

export const initialShellState: ShellState = {
  localModels: [],
  modelSearch: '',
  scanning: false,
  downloadTasks: [],
  loadedModelIds: [],
  loadingModelIds: [],
  cacheStats: null,
  recommendations: null,
  selectedChatModel: null,
  chatSessionId: null,
  chatMessages: [],
  chatInput: '',
  systemMessage: '',
  modelsLibraryRoot: null,
  loadError: null,
  clearingCache: false,
};

// The local models whose id, name or repository contains the search text.
export function filterModels(models: readonly Model[], search: string): Model[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return [...models];
  return models.filter((m) => [m.id, m.name, m.hf_repo ?? ''].some((v) => v.toLowerCase().includes(needle)));
}

function messageOf(data: unknown): string | undefined {
  if (typeof data === 'string' && data !== '') return data;
  if (isRecord(data) && typeof data.message === 'string' && data.message !== '') return data.message;
  return undefined;
}

function hasEnded(task: DownloadTask): boolean {
  return isFinishedDownload(task) || task.status === 'Failed';
}

export type CacheLayer = 'l1' | 'l2' | 'l3';

export function createShellStore(deps: ShellDeps) {
  const { client, toast, confirm, t } = deps;
  let state: ShellState = { ...initialShellState };
  const listeners = new Set<() => void>();
  const saver = createChatSaver(client);
  let saving = false;

  function set(patch: Partial<ShellState>) {
    const before = state;
    state = { ...state, ...patch };
    if (
      saving &&
      state.chatSessionId &&
      (state.chatMessages !== before.chatMessages || state.selectedChatModel !== before.selectedChatModel)
    ) {
      saver.schedule(state.chatSessionId, state.selectedChatModel, state.chatMessages);
    }
    for (const listener of listeners) listener();
  }

  const failed = (error: string | undefined, fallback: string) => error || fallback;

  // --- reads -------------------------------------------------------------

  // The tasks of the last listing by id; null until the first listing, whose
  // state the start-up scan covers.
  let listed: Map<string, DownloadTask> | null = null;

  // The download tasks. A download that ended since the last listing changed
  // the library: a finished one put its model there, a failed one or one
  // cancelled (the core drops a cancelled task from the list) left a partial
  // copy the user is sent to continue from. So the library is scanned again.
  // A task that failed since the last listing is announced with its reason.
  async function refreshTasks() {
    const r = await client.getDownloadTasks();
    if (!r.success) return;
    const tasks = r.data ?? [];
    set({ downloadTasks: tasks });
    const now = new Map(tasks.map((task) => [task.id, task]));
    const before = listed;
    listed = now;
    if (before === null) return;
    for (const task of tasks) {
      if (task.status === 'Failed' && before.get(task.id)?.status !== 'Failed') {
        const reason = task.error;
        toast.error(
          () => t('app.toast.taskFailed', { name: task.model_id }),
          () => (reason ? coreText(reason, deps.locale()) : t('app.toast.unknownError')),
        );
      }
    }
    const ended = tasks.some((task) => hasEnded(task) && !(before.has(task.id) && hasEnded(before.get(task.id)!)));
    const dropped = [...before.values()].some((task) => !hasEnded(task) && !now.has(task.id));
    if (ended || dropped) await scanLocalModels({ quiet: true });
  }

  // Reads of the loaded ids may overlap (the poll, a load's own read): an
  // answer is shown only when no read started later has been shown already,
  // so an older list never replaces a newer one.
  let loadedReadsStarted = 0;
  let loadedReadShown = 0;
  async function refreshLoaded() {
    const read = ++loadedReadsStarted;
    const r = await client.getLoadedModelIds<unknown>();
    if (!r.success || read < loadedReadShown) return;
    loadedReadShown = read;
    set({ loadedModelIds: Array.isArray(r.data) ? r.data.filter((x) => typeof x === 'string') : [] });
  }

  async function refreshCacheStats() {
    const r = await client.getCacheStats();
    if (r.success && r.data) set({ cacheStats: r.data });
  }

  // The recommendations, and with them the cache statistics.
  async function refreshRecommendations() {
    const r = await client.getSmartModelRecommendations();
    if (r.success && r.data) set({ recommendations: r.data });
    await refreshCacheStats();
  }

  async function scanLocalModels({ quiet = false } = {}) {
    if (!quiet) set({ scanning: true });
    try {
      const r = await client.getLocalModels();
      if (r.success) set({ localModels: r.data ?? [] });
      else {
        set({ localModels: [] });
        toast.error(t('app.toast.loadFailed'), r.error);
      }
    } catch {
      set({ localModels: [] });
      toast.error(t('app.toast.loadFailed'), t('app.toast.scanFailed'));
    } finally {
      if (!quiet) set({ scanning: false });
    }
    await refreshRecommendations();
  }

  // --- downloads ---------------------------------------------------------

  async function resumeDownload(taskId: string) {
    try {
      const r = await client.resumeDownload({ taskId });
      if (r.success) toast.success(t('app.toast.resumed'), t('app.toast.resumedHint'));
      else toast.error(t('app.toast.resumeFailed'), failed(r.error, t('app.toast.resumeFailedHint')));
    } catch {
      toast.error(t('app.toast.requestFailed'));
    }
    await refreshTasks();
  }

  async function pauseDownload(taskId: string) {
    const r = await client.pauseDownload({ taskId });
    if (!r.success) toast.error(t('app.toast.operationFailed'), r.error);
    await refreshTasks();
  }

  function forceCancelDownload(taskId: string) {
    return confirm({
      title: t('app.dialog.forceCancelTitle'),
      message: t('app.dialog.forceCancelMessage'),
      confirmText: t('app.dialog.forceCancelConfirm'),
      danger: true,
      action: async () => {
        const r = await client.cancelDownload({ taskId });
        await refreshTasks();
        if (r.success) toast.info(t('app.toast.forceCancelled'));
        else toast.error(t('app.toast.operationFailed'), r.error);
      },
    });
  }

  // Drops the finished tasks from the list; their files stay.
  async function clearFinishedDownloads() {
    const r = await client.cleanupCompletedDownloads();
    if (r.success) toast.success(t('app.toast.finishedCleared', { n: typeof r.data === 'number' ? r.data : 0 }));
    else toast.error(t('app.toast.operationFailed'), r.error);
    await refreshTasks();
  }

  // Answers whether a download runs (or ran to its end) for the request
  // when the call returns: a new or resumed task, or the one already there.
  // A complete copy in the library counts as downloaded, except when a load
  // just found that copy broken (`replacingBrokenCopy`). `announceStarted`
  // replaces the notice of new tasks, which is shown only once the core has
  // started them.
  async function requestDownload(
    request: DownloadRequest,
    { replacingBrokenCopy = false, announceStarted }: { replacingBrokenCopy?: boolean; announceStarted?: (detail: string) => void } = {},
  ): Promise<boolean> {
    const repo = request.repo || request.modelId;
    try {
      const listed = await client.getDownloadTasks();
      const tasks = listed.success ? (listed.data ?? []) : state.downloadTasks;
      const finished =
        findFinishedTask(tasks, repo, request.fileName) ??
        (replacingBrokenCopy ? undefined : findCompleteLocalCopy(state.localModels, repo, request.fileName));
      if (finished) {
        toast.info(t('app.toast.alreadyDownloaded'), t('app.toast.alreadyDownloadedHint', { name: repo }));
        return true;
      }
      const existing = findExistingTask(tasks, repo, request.fileName);
      if (existing) {
        if (existing.status === 'Downloading') {
          toast.info(t('app.toast.alreadyDownloading'), taskFileName(existing) || request.fileName || repo);
        } else {
          const r = await client.resumeDownload({ taskId: existing.id });
          if (r.success) toast.success(t('app.toast.existingTask'), t('app.toast.existingTaskResumed'));
          else {
            toast.error(t('app.toast.resumeFailed'), r.error);
            return false;
          }
        }
        return true;
      }
      const created = await client.createDownloadTask({
        modelId: request.modelId,
        modelName: request.modelName ?? null,
        hfRepo: repo,
        artifactFilename: request.fileName ?? null,
        quantization: request.quantization ? request.quantization.toLowerCase().replaceAll('-', '_') : null,
      });
      if (!created.success) {
        toast.error(t('app.toast.createFailed'), created.error ? coreText(created.error, deps.locale()) : t('app.toast.createFailedHint'));
        return false;
      }
      const ids = Array.isArray(created.data) ? created.data.map(String) : [];
      for (const taskId of ids) {
        const started = await client.startDownload({ taskId });
        if (!started.success) {
          toast.error(t('app.toast.startFailed'), failed(started.error, taskId));
          return false;
        }
      }
      const detail = ids.length > 1 ? `${request.modelId} · ${ids.length}` : request.modelId;
      if (announceStarted) announceStarted(detail);
      else toast.success(t('app.toast.downloadStarted'), detail);
      return true;
    } catch {
      toast.error(t('app.toast.downloadFailed'), t('app.toast.downloadFailedHint'));
      return false;
    } finally {
      await refreshTasks();
    }
  }

  // --- models ------------------------------------------------------------

  function localModelFor(id: string): Model | undefined {
    return state.localModels.find((m) => m.id === id || m.hf_repo === id || id.startsWith(`${m.id}#`));
  }

  // Answers whether the model is loaded now. A second request for a model
  // whose load is still running starts nothing and waits for that load.
  const loadsRunning = new Map<string, Promise<boolean>>();
  function loadModel(modelId: string): Promise<boolean> {
    const running = loadsRunning.get(modelId);
    if (running) return running;
    set({ loadingModelIds: [...state.loadingModelIds, modelId] });
    const load = loadModelOnce(modelId).finally(() => {
      loadsRunning.delete(modelId);
      set({ loadingModelIds: state.loadingModelIds.filter((id) => id !== modelId) });
    });
    loadsRunning.set(modelId, load);
    return load;
  }

  async function loadModelOnce(modelId: string): Promise<boolean> {
    const r = await client.loadModel({ modelId, locale: deps.locale() });
    if (r.success) {
      // Another load's success leaves a refusal's dialog open: it closes when
      // the user closes it.
      set({ selectedChatModel: modelId });
      const answer = r.data;
      toast.success(() => t('app.toast.modelLoaded'), () => loadedMessage(answer, t, deps.locale()) ?? '');
      await refreshLoaded();
      return true;
    }
    // The engine lists a model while its load is being verified; the
    // list read now no longer holds one whose load failed.
    await refreshLoaded();
    const text = r.error || t('app.toast.unknownError');
    // The user unloaded the model while it loaded: that is no failure.
    if (isUnloadedDuringLoad(text)) {
      toast.info(t('app.toast.loadStopped'), t('app.toast.loadStoppedDetail', { name: modelId }));
      return false;
    }
    const model = localModelFor(modelId);
    if (model && isIncompleteFileError(text)) {
      await refreshTasks();
      const task = findTaskForLocalModel(state.downloadTasks, model);
      if (task) {
        const resumed = await client.resumeDownload({ taskId: task.id });
        if (resumed.success) toast.warning(t('app.toast.incompleteResumed'), model.name || model.id);
        else toast.error(t('app.toast.resumeFailed'), resumed.error);
        await refreshTasks();
      } else {
        const repo = localModelRepo(model);
        await requestDownload(
          { modelId: repo, modelName: model.name, repo, fileName: localModelFileName(model) },
          { replacingBrokenCopy: true, announceStarted: () => toast.warning(t('app.toast.incompleteRedownload'), model.name || model.id) },
        );
      }
      return false;
    }
    set({ loadError: text });
    toast.error(t('app.toast.loadFailed'), t('app.toast.loadFailedDetail'));
    return false;
  }

  function deleteModel(model: Pick<Model, 'id' | 'local_path'>) {
    return confirm({
      title: t('app.dialog.deleteTitle'),
      message: t('app.dialog.deleteMessage', { path: model.local_path || model.id }),
      confirmText: t('app.dialog.deleteConfirm'),
      danger: true,
      action: async () => {
        try {
          const r = await client.deleteModel({ modelId: model.id });
          if (!r.success) {
            toast.error(t('app.toast.deleteFailed'), r.error);
            return;
          }
          toast.success(t('app.toast.modelDeleted'));
          if (state.selectedChatModel === model.id) set({ selectedChatModel: null });
          await scanLocalModels();
          await refreshTasks();
        } catch {
          toast.error(t('app.toast.deleteFailed'), t('app.toast.deleteFailedHint'));
        }
      },
    });
  }

  // Unloads one model (null: every model). The chat model is cleared only if
  // it is still one of those unloaded when the answer comes: the user may have
  // picked another while the unload ran.
  async function unloadNow(modelId: string | null) {
    const r = await client.unloadModel({ modelId });
    if (r.success) {
      const said = messageOf(r.data);
      toast.success(t('app.toast.unloaded'), said && coreText(said, deps.locale()));
      if (modelId === null || state.selectedChatModel === modelId) set({ selectedChatModel: null });
    } else {
      toast.error(t('app.toast.unloadFailed'), r.error);
    }
    // Also after a failure: the engine's list says what is still loaded.
    await refreshLoaded();
    await scanLocalModels();
  }

  function unloadModel(modelId: string) {
    return confirm({
      title: t('app.dialog.unloadTitle'),
      message: t('app.dialog.unloadMessage', { name: modelId }),
      confirmText: t('app.dialog.unloadConfirm'),
      action: () => unloadNow(modelId),
    });
  }

  // --- caches ------------------------------------------------------------

  async function clearCache(layer: CacheLayer) {
    if (state.clearingCache) return;
    const run = async () => {
      set({ clearingCache: true });
      try {
        const r = layer === 'l3' ? await client.clearCache() : await client.clearCacheLayer({ layer });
        if (r.success) {
          const said = messageOf(r.data);
          toast.success(() => t('app.toast.cacheCleared'), () => (said ? coreText(said, deps.locale()) : ''));
          await refreshCacheStats();
        } else {
          const error = r.error;
          toast.error(() => t('app.toast.operationFailed'), () => (error ? coreText(error, deps.locale()) : t('app.toast.clearCacheFailedHint')));
        }
      } catch {
        toast.error(t('app.toast.operationFailed'), t('app.toast.clearCacheFailedHint'));
      } finally {
        set({ clearingCache: false });
      }
    };
    if (layer === 'l2') {
      await confirm({ title: t('app.dialog.clearL2Title'), message: t('app.dialog.clearL2Message'), danger: true, action: run });
    } else await run();
  }

  async function revealCacheFolder(layer: string) {
    const r = await client.revealCacheFolder({ layer });
    if (r.success) toast.success(t('app.toast.revealed'), messageOf(r.data));
    else toast.error(t('app.toast.revealFailed'), r.error);
  }

  // --- start-up ----------------------------------------------------------

  // Steps 6 and 7 of the shell's start: the conversation (saving starts only
  // once it is restored, whether that worked or not), then the first scan
  // and the lists beside it.
  let started: Promise<void> | null = null;
  function start() {
    started ??= startOnce();
    return started;
  }

  async function startOnce() {
    let savedModel = '';
    try {
      const { sessionId, messages, modelId } = await restoreChatSession(client);
      savedModel = modelId;
      set({ chatSessionId: sessionId, chatMessages: messages });
    } finally {
      saving = true;
    }
    await scanLocalModels({ quiet: true });
    await Promise.all([refreshTasks(), refreshLoaded(), refreshCacheStats()]);
    // After a reload of the page the engine may still hold models: the chat
    // goes on with the one the conversation was saved with, else the first.
    const loaded = state.loadedModelIds;
    if (state.selectedChatModel === null && loaded.length > 0) {
      set({ selectedChatModel: loaded.includes(savedModel) ? savedModel : loaded[0] });
    }
  }

  // A pending save is dropped with the page.
  function stop() {
    saver.cancel();
  }

  return {
    getState: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set,
    start,
    stop,
    scanLocalModels,
    refreshTasks,
    refreshLoaded,
    refreshCacheStats,
    refreshRecommendations,
    loadModel,
    requestDownload,
    clearFinishedDownloads,
    pauseDownload,
    resumeDownload,
    forceCancelDownload,
    deleteModel,
    unloadModel,
    unloadNow,
    clearCache,
    revealCacheFolder,
    closeLoadError: () => set({ loadError: null }),
  };
}

export type ShellStore = ReturnType<typeof createShellStore>;
