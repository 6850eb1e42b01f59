import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { t } from '../i18n';
import { MemoryStorage } from '../settings/memoryStorage';
import type { ConfirmOptions } from '../ui/confirm';
import { type ToastText, toastText } from '../ui/toast';
import { type Script, scriptedClient } from './scripted';
import { createShellStore } from './shellStore';

beforeEach(() => vi.stubGlobal('localStorage', new MemoryStorage()));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

// A store on a scripted core; notifications are recorded, confirmations
// are accepted at once.
function shell(script: Script) {
  const core = scriptedClient(script);
  const toasts: Array<[string, string, string?]> = [];
  // Texts given as functions are read as the toast would show them now.
  const note = (kind: string) => (title: ToastText, message?: ToastText) =>
    toasts.push([kind, toastText(title), message === undefined ? undefined : toastText(message) || undefined]);
  const store = createShellStore({
    client: core.client,
    toast: { success: note('success'), error: note('error'), warning: note('warning'), info: note('info') },
    confirm: async (options: ConfirmOptions) => {
      await options.action();
      return true;
    },
    t,
    locale: () => 'zh-CN',
  });
  return { ...core, store, toasts };
}

const localModel = {
  id: 'org/repo#model-q4.gguf',
  name: 'Model Q4',
  hf_repo: 'org/repo',
  local_path: '/models/org/repo/model-q4.gguf',
  tags: ['local', 'gguf'],
};
const task = (status: string, extra: Record<string, unknown> = {}) => ({
  id: `task-${status}`,
  model_id: 'org/repo',
  save_path: '/models/org/repo/model-q4.gguf',
  status,
  total_bytes: 100,
  downloaded_bytes: 40,
  ...extra,
});
const ok = () => null;

describe('loading a model', () => {
  const loadScript = (error: string, tasks: unknown[]): Script => ({
    get_local_models: () => [localModel],
    get_smart_model_recommendations: () => ({}),
    get_cache_stats: () => [],
    get_download_tasks: () => tasks,
    load_model: () => {
      throw error;
    },
    resume_download: ok,
    create_download_task: () => ['new-task'],
    start_download: ok,
  });

  it('an incomplete file with a paused task resumes that task instead of showing the error', async () => {
    const s = shell(loadScript('GGUF 魔数校验失败: model-q4.gguf', [task('Cancelled'), task('Paused')]));
    await s.store.scanLocalModels();
    expect(await s.store.loadModel(localModel.id)).toBe(false);
    expect(s.sent('load_model')).toEqual([{ modelId: localModel.id, locale: 'zh-CN' }]);
    expect(s.sent('resume_download')).toEqual([{ taskId: 'task-Paused' }]);
    expect(s.sent('create_download_task')).toEqual([]);
    expect(s.store.getState().loadError).toBeNull();
    expect(s.toasts).toContainEqual(['warning', '文件不完整，已为你继续下载', 'Model Q4']);
  });

  it('an incomplete file without a task requests its repository and file again', async () => {
    const s = shell(loadScript('文件过小，可能尚未下载完成或已损坏', []));
    await s.store.scanLocalModels();
    await s.store.loadModel(localModel.id);
    expect(s.sent('create_download_task')).toEqual([
      expect.objectContaining({ modelId: 'org/repo', hfRepo: 'org/repo', artifactFilename: 'model-q4.gguf' }),
    ]);
    expect(s.sent('start_download')).toEqual([{ taskId: 'new-task' }]);
    expect(s.toasts).toContainEqual(['warning', '文件不完整，已重新发起下载', 'Model Q4']);
  });

  it('an incomplete file whose new download the core refuses shows only the refusal', async () => {
    const s = shell({
      ...loadScript('文件过小，可能尚未下载完成或已损坏', []),
      create_download_task: () => {
        throw { NotFound: '仓库 org/repo 中没有文件 model-q4.gguf' };
      },
    });
    await s.store.scanLocalModels();
    await s.store.loadModel(localModel.id);
    expect(s.toasts).toEqual([['error', '创建任务失败', '仓库 org/repo 中没有文件 model-q4.gguf']]);
  });

  it.each([
    ['an other error of a local model', localModel.id, 'out of memory while loading'],
    ['an incomplete-file error of a model that is not local', 'other/model', '魔数校验失败'],
  ])('%s keeps the full text for the dialog and drops the model from the loaded ones', async (_, id, error) => {
    const s = shell({ ...loadScript(error, [task('Paused')]), get_loaded_model_ids: () => [] });
    await s.store.scanLocalModels();
    // A reading taken while the load was being verified listed the model.
    s.store.set({ loadedModelIds: [id] });
    await s.store.loadModel(id);
    expect(s.store.getState().loadError).toBe(error);
    expect(s.store.getState().loadedModelIds).toEqual([]);
    expect(s.sent('resume_download')).toEqual([]);
    expect(s.toasts).toContainEqual(['error', '加载失败', '详情见弹窗，可复制完整错误']);
  });

  it('a load whose model was unloaded meanwhile says so plainly, with no failure dialog', async () => {
    const s = shell({ ...loadScript('模型在加载完成前已被卸载，未加载。', []), get_loaded_model_ids: () => [] });
    s.store.set({ loadedModelIds: [localModel.id] });
    expect(await s.store.loadModel(localModel.id)).toBe(false);
    expect(s.store.getState().loadError).toBeNull();
    expect(s.store.getState().loadedModelIds).toEqual([]);
    expect(s.toasts).toEqual([['info', '加载已停止', `${localModel.id} 在加载完成前已被卸载，未加载`]]);
  });

  it('a load that succeeds selects the model for chat and refreshes the loaded ids; an open refusal stays', async () => {
    const s = shell({ load_model: () => ({ message: 'loaded in 2.1 s' }), get_loaded_model_ids: () => ['m1'] });
    // Another model's refusal, still shown in its dialog, which only the user closes.
    s.store.set({ loadError: 'earlier failure' });
    expect(await s.store.loadModel('m1')).toBe(true);
    expect(s.store.getState()).toMatchObject({ selectedChatModel: 'm1', loadError: 'earlier failure', loadedModelIds: ['m1'] });
    s.store.closeLoadError();
    expect(s.store.getState().loadError).toBeNull();
    expect(s.toasts).toEqual([['success', '模型已加载', 'loaded in 2.1 s']]);
  });
});

  it('a second request while the load runs sends no second load; the model is marked loading until it ends', async () => {
    let finish: (answer: unknown) => void = () => {};
    const s = shell({ load_model: () => new Promise((resolve) => (finish = resolve)), get_loaded_model_ids: () => ['m1'] });
    const first = s.store.loadModel('m1');
    const second = s.store.loadModel('m1');
    expect(s.store.getState().loadingModelIds).toEqual(['m1']);
    finish({ message: 'ok' });
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(s.sent('load_model')).toHaveLength(1);
    expect(s.store.getState().loadingModelIds).toEqual([]);
  });

  it('a read of the loaded ids that started earlier never replaces one that started later', async () => {
    const answers: Array<(ids: string[]) => void> = [];
    const s = shell({ get_loaded_model_ids: () => new Promise((resolve) => answers.push(resolve)) });
    const older = s.store.refreshLoaded();
    const newer = s.store.refreshLoaded();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1](['m1']);
    await newer;
    answers[0]([]);
    await older;
    expect(s.store.getState().loadedModelIds).toEqual(['m1']);
  });

describe('requesting a download', () => {
  const request = { modelId: 'org/repo', repo: 'org/repo', fileName: 'MODEL-Q4.gguf', quantization: 'Q4-K-M' };

  it('a task already downloading that file is not duplicated', async () => {
    const s = shell({ get_download_tasks: () => [task('Downloading')], create_download_task: () => ['x'] });
    await s.store.requestDownload(request);
    expect(s.sent('create_download_task')).toEqual([]);
    expect(s.sent('resume_download')).toEqual([]);
    expect(s.toasts).toEqual([['info', '该文件已在下载中', 'model-q4.gguf']]);
  });

  it('an unfinished task of that file is resumed instead of creating another', async () => {
    const s = shell({ get_download_tasks: () => [task('Failed')], resume_download: ok, create_download_task: () => ['x'] });
    await s.store.requestDownload(request);
    expect(s.sent('resume_download')).toEqual([{ taskId: 'task-Failed' }]);
    expect(s.sent('create_download_task')).toEqual([]);
    expect(s.toasts).toEqual([['success', '已有未完成的下载任务', '已为你继续原有任务（断点续传）']]);
  });

  it('a complete copy in the library whose task is gone is not downloaded again', async () => {
    const s = shell({
      get_download_tasks: () => [],
      get_local_models: () => [{ ...localModel, file_valid: true }],
      get_smart_model_recommendations: () => ({}),
      get_cache_stats: () => [],
      create_download_task: () => ['t1'],
      start_download: ok,
    });
    await s.store.scanLocalModels({ quiet: true });
    expect(await s.store.requestDownload({ modelId: 'org/repo', repo: 'org/repo', fileName: 'model-q4.gguf' })).toBe(true);
    expect(s.sent('create_download_task')).toEqual([]);
    expect(s.toasts).toEqual([['info', '该模型已下载完成', 'org/repo 已在本机模型库中，可在「模型管理」中加载']]);
  });

  it('a finished download of that file is shown instead of downloading it again', async () => {
    const s = shell({ get_download_tasks: () => [task('Completed', { downloaded_bytes: 100 })], create_download_task: () => ['x'] });
    expect(await s.store.requestDownload(request)).toBe(true);
    expect(s.sent('create_download_task')).toEqual([]);
    expect(s.sent('resume_download')).toEqual([]);
    expect(s.toasts).toEqual([['info', '该模型已下载完成', 'org/repo 已在本机模型库中，可在「模型管理」中加载']]);
  });

  it('creates the tasks and starts them in order, the first failed start stopping the rest', async () => {
    const s = shell({
      get_download_tasks: () => [task('Completed', { downloaded_bytes: 100, save_path: '/models/org/repo/other.gguf' })],
      create_download_task: () => ['t1', 't2', 't3'],
      start_download: ({ taskId }) => {
        if (taskId === 't2') throw { Network: 'mirror unreachable' };
        return null;
      },
    });
    expect(await s.store.requestDownload(request)).toBe(false);
    expect(s.sent('create_download_task')).toEqual([
      expect.objectContaining({ modelId: 'org/repo', hfRepo: 'org/repo', artifactFilename: 'MODEL-Q4.gguf', quantization: 'q4_k_m' }),
    ]);
    expect(s.sent('start_download')).toEqual([{ taskId: 't1' }, { taskId: 't2' }]);
    expect(s.toasts).toEqual([['error', '无法开始下载', 'mirror unreachable']]);
    // The task list is read again afterwards.
    expect(s.calls.at(-1)?.[0]).toBe('get_download_tasks');
  });

  it.each([
    [['t1'], ['success', '下载已开始', 'org/repo']],
    [['t1', 't2'], ['success', '下载已开始', 'org/repo · 2']],
  ])('all started (%j) says so', async (ids, said) => {
    const s = shell({ get_download_tasks: () => [], create_download_task: () => ids, start_download: ok });
    await s.store.requestDownload(request);
    expect(s.toasts).toEqual([said]);
  });

  it('a failed creation says so with the error, or the hint without one', async () => {
    const s = shell({
      get_download_tasks: () => [],
      create_download_task: () => {
        throw '';
      },
    });
    await s.store.requestDownload(request);
    expect(s.toasts).toEqual([['error', '创建任务失败', '请检查网络与磁盘']]);
  });
});

describe('the download list', () => {
  // A finished download puts its model into the library; a failed or
  // cancelled one (the core drops a cancelled task from the list) leaves a
  // partial copy the user is sent to continue from; a pause leaves the task
  // itself, and clearing finished tasks changes no file. The first listing
  // and a listing that changes nothing scan nothing.
  it.each([
    { change: 'finished', before: [task('Downloading')], after: [{ ...task('Completed'), id: 'task-Downloading', downloaded_bytes: 100 }], scans: 1 },
    { change: 'failed', before: [task('Downloading')], after: [{ ...task('Failed'), id: 'task-Downloading' }], scans: 1 },
    { change: 'was cancelled', before: [task('Downloading')], after: [], scans: 1 },
    { change: 'paused', before: [task('Downloading')], after: [{ ...task('Paused'), id: 'task-Downloading' }], scans: 0 },
    { change: 'was cleared when finished', before: [task('Completed', { downloaded_bytes: 100 })], after: [], scans: 0 },
  ])('a task that $change since the last listing scans the library $scans time(s)', async ({ before, after, scans }) => {
    let tasks = before;
    const s = shell({
      get_download_tasks: () => tasks,
      get_local_models: () => [localModel],
      get_smart_model_recommendations: () => ({}),
      get_cache_stats: () => [],
    });
    await s.store.refreshTasks();
    expect(s.sent('get_local_models')).toHaveLength(0);
    tasks = after;
    await s.store.refreshTasks();
    await s.store.refreshTasks();
    expect(s.sent('get_local_models')).toHaveLength(scans);
    expect(s.store.getState().localModels).toHaveLength(scans);
  });

  it('a force-cancel shows the partial copy in the library at once', async () => {
    let tasks = [task('Downloading')];
    let library: unknown[] = [];
    const s = shell({
      get_download_tasks: () => tasks,
      get_local_models: () => library,
      get_smart_model_recommendations: () => ({}),
      get_cache_stats: () => [],
      cancel_download: () => {
        tasks = [];
        library = [{ ...localModel, file_valid: false }];
        return null;
      },
    });
    await s.store.refreshTasks();
    await s.store.forceCancelDownload('task-Downloading');
    expect(s.store.getState().localModels.map((m) => m.id)).toEqual([localModel.id]);
    // The user cancelled it: no failure is announced.
    expect(s.toasts).toEqual([['info', '已强制取消下载，已下载的部分保留在本机', undefined]]);
  });

  it('a task that failed since the last listing is announced once with its reason; one failed before the first listing is not', async () => {
    const reason = 'HTTP错误: 500 Internal Server Error — http://127.0.0.1:1/org/repo/model.safetensors';
    const older = { ...task('Failed'), id: 'older', error: 'earlier' };
    let tasks: unknown[] = [older, task('Downloading')];
    const s = shell({
      get_download_tasks: () => tasks,
      get_local_models: () => [],
      get_smart_model_recommendations: () => ({}),
      get_cache_stats: () => [],
    });
    await s.store.refreshTasks();
    tasks = [older, { ...task('Failed'), id: 'task-Downloading', error: reason }];
    await s.store.refreshTasks();
    await s.store.refreshTasks();
    expect(s.toasts).toEqual([['error', '下载失败：org/repo', reason]]);
  });

  it('clearing finished tasks says how many went and reads the list again', async () => {
    const s = shell({ cleanup_completed_downloads: () => 2, get_download_tasks: () => [] });
    await s.store.clearFinishedDownloads();
    expect(s.toasts).toEqual([['success', '已清除 2 个已完成的任务（文件保留）', undefined]]);
    expect(s.calls.at(-1)?.[0]).toBe('get_download_tasks');
  });
});

describe('the chat model after a reload of the page', () => {
  it.each([
    ['the one the conversation was saved with', 'b/two', ['a/one', 'b/two'], 'b/two'],
    ['the first loaded one when the saved one is gone', 'c/gone', ['a/one', 'b/two'], 'a/one'],
    ['the first loaded one for a conversation saved without one', '', ['a/one'], 'a/one'],
    ['none while the engine holds no model', 'b/two', [], null],
  ])('is %s', async (_case, saved, loaded, chosen) => {
    const s = shell({
      list_chat_sessions: () => [{ id: 's1' }],
      get_chat_session: () => ({ id: 's1', modelId: saved, messages: [] }),
      save_chat_session: ok,
      get_local_models: () => [],
      get_smart_model_recommendations: () => ({}),
      get_cache_stats: () => [],
      get_download_tasks: () => [],
      get_loaded_model_ids: () => loaded,
    });
    await s.store.start();
    expect(s.store.getState().selectedChatModel).toBe(chosen);
  });
});

describe('conversation saving', () => {
  it('starts only after the session is restored, 600 ms after the last change', async () => {
    vi.useFakeTimers();
    let listed: (sessions: unknown) => void = () => {};
    const s = shell({
      list_chat_sessions: () => new Promise((resolve) => (listed = resolve)),
      get_chat_session: () => ({ id: 's1', messages: [{ role: 'user', content: 'old' }] }),
      save_chat_session: ok,
      get_local_models: () => [],
      get_smart_model_recommendations: () => ({}),
      get_cache_stats: () => [],
      get_download_tasks: () => [],
      get_loaded_model_ids: () => [],
    });
    const started = s.store.start();
    await vi.advanceTimersByTimeAsync(0);
    s.store.set({ chatMessages: [{ role: 'user', content: 'typed too early' }] });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(s.sent('save_chat_session')).toEqual([]);

    listed([{ id: 's1' }]);
    await started;
    s.store.set({ chatMessages: [{ role: 'user', content: 'a' }] });
    await vi.advanceTimersByTimeAsync(400);
    s.store.set({ selectedChatModel: 'm1' });
    await vi.advanceTimersByTimeAsync(599);
    expect(s.sent('save_chat_session')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.sent('save_chat_session')).toEqual([
      { id: 's1', modelId: 'm1', title: null, messages: [{ role: 'user', content: 'a' }] },
    ]);
  });
});
