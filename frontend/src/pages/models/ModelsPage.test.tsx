// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ShellProvider } from '../../app/ShellContext';
import { setLocale } from '../../i18n';
import { ModelsPage } from './ModelsPage';
import { callsOf, clearToasts, renderInShell, scriptCore, toastTitles } from './pageTestKit';

vi.mock('../../bridge', async () => {
  const kit = await import('./scriptedCore');
  return { invoke: kit.invokeScripted, Channel: class {}, hasBridge: () => true };
});

afterEach(() => {
  cleanup();
  clearToasts();
});

const tiny = {
  id: 'org/tiny-0.5b-mlx',
  name: 'Tiny',
  local_path: '/models/org/tiny-0.5b-mlx',
  size_bytes: 2048,
  max_context_length: 10000,
};

const stoppedServer = () => ({
  running: false,
  bindHost: '127.0.0.1',
  port: 18080,
  baseUrl: 'http://127.0.0.1:18080/v1',
  serverUrl: 'http://127.0.0.1:18080',
  loopbackBaseUrl: 'http://127.0.0.1:18080/v1',
  lanIpv4: [],
  authRequired: true,
});

describe('server settings dialog', () => {
  it.each(['0', '65536', '80a', ''])('refuses the port "%s" before any command', async (port) => {
    scriptCore({
      get_openai_local_server_status: stoppedServer,
      get_inference_backend_preference: () => 'legacy',
      list_api_keys: () => [],
      set_openai_local_server_config: () => null,
    });
    renderInShell(<ModelsPage />);
    fireEvent.click(await screen.findByTestId('server-settings'));
    const dialog = await screen.findByTestId('server-dialog');
    const box = within(dialog).getByLabelText('端口');
    await waitFor(() => expect((box as HTMLInputElement).value).toBe('18080'));
    fireEvent.change(box, { target: { value: port } });
    fireEvent.click(within(dialog).getByRole('button', { name: '保存端口' }));
    await waitFor(() => expect(toastTitles()).toContain('请输入有效端口（1–65535）'));
    expect(callsOf('set_openai_local_server_config')).toEqual([]);
  });

  it('saves a good port with the current bind address', async () => {
    scriptCore({
      get_openai_local_server_status: stoppedServer,
      get_inference_backend_preference: () => 'official',
      list_api_keys: () => [{ status: 'active' }, { status: 'revoked' }],
      set_openai_local_server_config: () => null,
    });
    renderInShell(<ModelsPage />);
    fireEvent.click(await screen.findByTestId('server-settings'));
    const dialog = await screen.findByTestId('server-dialog');
    await within(dialog).findByText(/有效密钥 1 个/);
    expect((within(dialog).getByLabelText('推理后端') as HTMLSelectElement).value).toBe('official');
    fireEvent.change(within(dialog).getByLabelText('端口'), { target: { value: ' 19090 ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '保存端口' }));
    await waitFor(() => expect(callsOf('set_openai_local_server_config')).toEqual([{ payload: { bindHost: '127.0.0.1', port: 19090 } }]));
  });
});

describe('MLX settings dialog', () => {
  const profileCore = (stored: unknown) => ({
    get_openai_local_server_status: stoppedServer,
    get_local_models: () => [tiny],
    get_loaded_model_ids: () => [tiny.id],
    get_mlx_model_profile: () => stored,
    get_mlx_tuning_ceiling: () => ({ ceiling: { maxKvSizeCap: 32768, mlxCpuThreadsCap: 6 } }),
    get_mlx_ipc_hardware_defaults: () => ({ prefs: { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 0 } }),
    get_system_status: () => ({ cpu_physical_cores: 10, cpu_logical_cores: 12 }),
    get_model_autonomy_status: () => ({ modelId: tiny.id, degradeLevel: 2, lastDegradeReason: 'oom' }),
    set_mlx_model_profile: () => null,
    clear_mlx_model_profile: () => null,
  });

  async function openDialog(stored: unknown) {
    scriptCore(profileCore(stored));
    renderInShell(<ModelsPage />);
    const row = await screen.findByTestId('loaded-model');
    fireEvent.click(within(row).getByTitle('模型推理配置（MLX）'));
    const dialog = await screen.findByTestId('mlx-dialog');
    await waitFor(() => expect(within(dialog).queryByRole('status')).toBeNull());
    return dialog;
  }

  const field = (dialog: HTMLElement, name: string) => dialog.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;

  it('without a stored profile shows the recommendation and saves it, speed mode automatic', async () => {
    const dialog = await openDialog(null);
    // The ceiling limited by the catalog context, rounded to 256; threads capped at 6.
    expect(['maxKvSize', 'kvBits', 'kvGroupSize', 'cpuThreadCount', 'randomSeed'].map((n) => field(dialog, n).value)).toEqual(['9984', '8', '32', '6', '42']);
    fireEvent.click(within(dialog).getAllByRole('button', { name: '保存' })[0]);
    await waitFor(() => expect(callsOf('set_mlx_model_profile')).toHaveLength(1));
    expect(callsOf('set_mlx_model_profile')[0]).toEqual({
      modelId: tiny.id,
      profile: {
        maxKvSize: 9984, maxTokens: 8192, kvBits: 8, kvGroupSize: 32, quantizedKvStart: 0, cpuThreadCount: 6, randomSeed: 42,
        deepThinkingEnabled: false, speedModeEnabled: null,
      },
    });
    await waitFor(() => expect(screen.queryByTestId('mlx-dialog')).toBeNull());
  });

  it('refuses an empty seed before any command', async () => {
    const dialog = await openDialog({ maxKvSize: 2048, randomSeed: 7 });
    expect(field(dialog, 'maxKvSize').value).toBe('2048');
    fireEvent.change(field(dialog, 'randomSeed'), { target: { value: '' } });
    fireEvent.click(within(dialog).getAllByRole('button', { name: '保存' })[0]);
    await waitFor(() => expect(toastTitles()).toContain('请填写所有必填项后再保存'));
    expect(callsOf('set_mlx_model_profile')).toEqual([]);
  });

  it('restoring clears the stored profile and refills the recommendation', async () => {
    const dialog = await openDialog({ maxKvSize: 2048, cpuThreadCount: 2, deepThinkingEnabled: true });
    fireEvent.mouseDown(within(dialog).getByRole('tab', { name: '信息' }));
    expect(within(dialog).getByTestId('autonomy-status').textContent).toContain('oom');
    fireEvent.click(within(dialog).getByRole('button', { name: '恢复默认' }));
    await waitFor(() => expect(toastTitles()).toContain('已清除模型覆盖并填充推荐值'));
    expect(callsOf('clear_mlx_model_profile')).toEqual([{ modelId: tiny.id }]);
    expect(callsOf('get_model_autonomy_status')).toHaveLength(2);
    fireEvent.mouseDown(within(dialog).getByRole('tab', { name: '加载参数' }));
    expect([field(dialog, 'maxKvSize').value, field(dialog, 'cpuThreadCount').value]).toEqual(['9984', '6']);
  });
});

describe('loaded models', () => {
  // Two loaded models; an eject takes its model out of the engine's list at
  // once and answers with what `answer` gives.
  const scriptTwoLoaded = (answer: () => unknown) => {
    let loaded = [tiny.id, 'other/model'];
    scriptCore({
      get_openai_local_server_status: stoppedServer,
      get_local_models: () => [tiny],
      get_loaded_model_ids: () => loaded,
      unload_model: (args) => {
        loaded = loaded.filter((id) => id !== args.modelId);
        return answer();
      },
    });
  };

  it('eject unloads the one model, clears it as chat model and refreshes the shell', async () => {
    scriptTwoLoaded(() => 'unloaded');
    renderInShell(<ModelsPage />);
    await waitFor(() => expect(screen.getAllByTestId('loaded-model')).toHaveLength(2));
    const row = screen.getAllByTestId('loaded-model').find((r) => r.getAttribute('data-model-id') === tiny.id)!;
    expect(within(row).getByText('2.00 KB')).toBeTruthy();
    fireEvent.click(within(row).getByRole('button', { name: '选用为对话模型' }));
    await within(row).findByText('对话模型');
    const scans = callsOf('get_local_models').length;

    fireEvent.click(within(row).getByTestId('eject'));
    await waitFor(() => expect(screen.getAllByTestId('loaded-model').map((r) => r.getAttribute('data-model-id'))).toEqual(['other/model']));
    expect(callsOf('unload_model')).toEqual([{ modelId: tiny.id }]);
    expect(toastTitles()).toContain('已卸载');
    await waitFor(() => expect(callsOf('get_local_models').length).toBeGreaterThan(scans));
    // The library card no longer calls it the chat model.
    const card = screen.getAllByTestId('library-model')[0];
    expect(within(card).getByRole('button', { name: '加载模型' })).toBeTruthy();
  });

  it('a chat model picked while an eject runs stays the chat model when the eject answers', async () => {
    let answer: (value: string) => void = () => undefined;
    scriptTwoLoaded(() => new Promise<string>((resolve) => (answer = resolve)));
    renderInShell(<ModelsPage />);
    await waitFor(() => expect(screen.getAllByTestId('loaded-model')).toHaveLength(2));
    const rowOf = (id: string) => screen.getAllByTestId('loaded-model').find((r) => r.getAttribute('data-model-id') === id)!;
    fireEvent.click(within(rowOf(tiny.id)).getByRole('button', { name: '选用为对话模型' }));
    await within(rowOf(tiny.id)).findByText('对话模型');

    fireEvent.click(within(rowOf(tiny.id)).getByTestId('eject'));
    await waitFor(() => expect(callsOf('unload_model')).toEqual([{ modelId: tiny.id }]));
    fireEvent.click(within(rowOf('other/model')).getByRole('button', { name: '选用为对话模型' }));
    await within(rowOf('other/model')).findByText('对话模型');
    answer('unloaded');
    await waitFor(() => expect(screen.getAllByTestId('loaded-model').map((r) => r.getAttribute('data-model-id'))).toEqual(['other/model']));
    expect(toastTitles()).toContain('已卸载');
    expect(within(rowOf('other/model')).getByText('对话模型')).toBeTruthy();
  });

  it('a loaded model shows one state on its card, and "加载模型" is busy and takes no second click while its load runs', async () => {
    const other = { ...tiny, id: 'org/other-0.5b-mlx', name: 'Other', local_path: '/models/org/other-0.5b-mlx' };
    let loaded = [other.id];
    let finish: () => void = () => {};
    scriptCore({
      get_openai_local_server_status: stoppedServer,
      get_local_models: () => [tiny, other],
      get_loaded_model_ids: () => loaded,
      load_model: () =>
        new Promise((resolve) => {
          finish = () => {
            loaded = [other.id, tiny.id];
            resolve({ message: 'ok' });
          };
        }),
    });
    renderInShell(<ModelsPage />);
    const cardOf = async (id: string) =>
      (await screen.findAllByTestId('library-model')).find((c) => c.getAttribute('data-model-id') === id)!;
    // Loaded, though not the chat model: no load is offered beside "卸载".
    const otherCard = await cardOf(other.id);
    await within(otherCard).findByRole('button', { name: '已加载' });
    expect(within(otherCard).queryByRole('button', { name: '加载模型' })).toBeNull();
    expect(within(otherCard).getByRole('button', { name: '卸载' })).toBeTruthy();

    const card = await cardOf(tiny.id);
    fireEvent.click(within(card).getByRole('button', { name: '加载模型' }));
    const busy = await within(card).findByRole('button', { name: '加载中…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(busy);
    finish();
    await within(card).findByRole('button', { name: '已加载' });
    expect(callsOf('load_model')).toHaveLength(1);
  });
});

describe('the library', () => {
  it('entering the page reads the library again: a copy added while another page was shown appears', async () => {
    let library: unknown[] = [];
    scriptCore({ get_openai_local_server_status: stoppedServer, get_local_models: () => library });
    const view = renderInShell(<p>another page</p>);
    await waitFor(() => expect(callsOf('get_smart_model_recommendations')).toHaveLength(1));
    library = [tiny];
    view.rerender(
      <ShellProvider modelsLibraryRoot="/models">
        <ModelsPage />
      </ShellProvider>,
    );
    const card = await screen.findByTestId('library-model');
    expect(card.getAttribute('data-model-id')).toBe(tiny.id);
  });
});

describe('a library card', () => {
  // A GGUF copy that a download left unfinished, with no task left for it.
  const cut = {
    id: 'org/qwen#qwen-q4.gguf',
    name: 'Qwen Q4',
    description: '本机 GGUF：qwen-q4.gguf',
    hf_repo: 'org/qwen',
    local_path: '/models/org__qwen/qwen-q4.gguf',
    file_valid: false,
    file_validation_code: 'download_unfinished',
  };

  it('reads the description the core gives a GGUF file in the window\'s language', async () => {
    scriptCore({ get_openai_local_server_status: stoppedServer, get_local_models: () => [{ ...cut, file_valid: true }, tiny] });
    renderInShell(<ModelsPage />);
    await waitFor(() => expect(screen.getAllByTestId('library-model')).toHaveLength(2));
    const descriptions = () => [...document.querySelectorAll('.lib-desc')].map((p) => p.textContent);
    expect(descriptions()).toEqual(['本机 GGUF：qwen-q4.gguf']);
    try {
      act(() => setLocale('en'));
      expect(descriptions()).toEqual(['Local GGUF: qwen-q4.gguf']);
    } finally {
      act(() => setLocale('zh-CN'));
    }
  });

  // "重新下载" says what happened only once the core has answered.
  it.each([
    {
      name: 'a refused creation shows only the refusal',
      create: () => Promise.reject({ NotFound: '仓库 org/qwen 中没有文件 qwen-q4.gguf' }),
      shown: ['创建任务失败'],
    },
    { name: 'a started download says it continues from the bytes on disk', create: () => Promise.resolve(['dl-1']), shown: ['已从已下载的部分继续下载'] },
  ])('$name', async ({ create, shown }) => {
    let answer: () => void = () => {};
    scriptCore({
      get_openai_local_server_status: stoppedServer,
      get_local_models: () => [cut],
      create_download_task: () => new Promise<void>((resolve) => (answer = resolve)).then(create),
      start_download: () => null,
    });
    renderInShell(<ModelsPage />);
    const card = await screen.findByTestId('library-model');
    fireEvent.click(await within(card).findByRole('button', { name: '重新下载' }));
    await waitFor(() => expect(callsOf('create_download_task')).toHaveLength(1));
    expect(toastTitles()).toEqual([]);
    answer();
    await waitFor(() => expect(toastTitles()).toEqual(shown));
  });
});
