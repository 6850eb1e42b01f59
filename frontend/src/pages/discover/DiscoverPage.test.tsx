// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { setLocale } from '../../i18n';
import { callsOf, clearToasts, renderInShell, scriptCore } from '../models/pageTestKit';
import { DiscoverPage } from './DiscoverPage';

vi.mock('../../bridge', async () => {
  const kit = await import('../models/scriptedCore');
  return { invoke: kit.invokeScripted, Channel: class {}, hasBridge: () => true };
});

afterEach(() => {
  cleanup();
  clearToasts();
  setLocale('zh-CN');
});

const repo = (id: string) => ({ id, author: 'org', description: `${id} weights`, tags: ['mlx'], downloads: 1500, likes: 3, private: false });

function resultIds(): string[] {
  return screen.queryAllByTestId('hub-result').map((el) => el.getAttribute('data-repo') ?? '');
}


describe('first search and the trending fallback', () => {
  it.each([
    { name: 'finds nothing', search: () => [], ids: ['org/hot-7b'] },
    {
      name: 'fails',
      search: () => {
        throw new Error('hub unreachable');
      },
      ids: ['org/hot-7b'],
    },
    { name: 'finds repositories', search: () => [repo('org/qwen3.6-35b-a3b')], ids: ['org/qwen3.6-35b-a3b'] },
  ])('when the first quick query $name', async ({ search, ids }) => {
    scriptCore({
      get_system_status: () => ({ memory_available_mb: 65536 }),
      search_hf_models: search,
      get_trending_hf_models: () => [repo('org/hot-7b')],
    });
    renderInShell(<DiscoverPage />);
    await waitFor(() => expect(resultIds()).toEqual(ids));
    expect(callsOf('search_hf_models')[0]).toMatchObject({ query: 'Qwen3.6-35B-A3B', limit: 20 });
  });
});

describe('searching', () => {
  it('a search sent before the first one answered keeps its list: no trending list replaces it', async () => {
    let answerFirst: (repos: unknown[]) => void = () => {};
    scriptCore({
      get_system_status: () => ({ memory_available_mb: 65536 }),
      search_hf_models: (args) =>
        args.query === 'Qwen3.6-35B-A3B' ? new Promise((resolve) => (answerFirst = resolve)) : [repo('org/tiny-0.5b')],
      get_trending_hf_models: () => [repo('org/hot-7b')],
    });
    renderInShell(<DiscoverPage />);
    await waitFor(() => expect(callsOf('search_hf_models')).toHaveLength(1));
    const box = screen.getByRole('textbox');
    fireEvent.change(box, { target: { value: 'tiny-0.5b' } });
    fireEvent.submit(box.closest('form')!);
    await waitFor(() => expect(resultIds()).toEqual(['org/tiny-0.5b']));
    await act(async () => answerFirst([]));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(callsOf('get_trending_hf_models')).toHaveLength(0);
    expect(resultIds()).toEqual(['org/tiny-0.5b']);
    expect(screen.getByTestId('hub-results').getAttribute('data-query')).toBe('tiny-0.5b');
  });

  it('an empty query sends nothing; a typed one is trimmed; saving the settings reloads it', async () => {
    scriptCore({
      get_system_status: () => ({ memory_available_mb: 65536 }),
      search_hf_models: (args) => [repo(`org/${String(args.query).toLowerCase()}`)],
      get_trending_hf_models: () => [],
    });
    renderInShell(<DiscoverPage />);
    await waitFor(() => expect(resultIds()).toEqual(['org/qwen3.6-35b-a3b']));

    const box = screen.getByRole('textbox');
    fireEvent.change(box, { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: /搜索/ }));
    expect(callsOf('search_hf_models')).toHaveLength(1);

    fireEvent.change(box, { target: { value: '  Tiny-0.5B ' } });
    fireEvent.click(screen.getByRole('button', { name: /搜索/ }));
    await waitFor(() => expect(resultIds()).toEqual(['org/tiny-0.5b']));
    expect(callsOf('search_hf_models')[1]).toMatchObject({ query: 'Tiny-0.5B', language: null, tags: null });

    act(() => {
      window.dispatchEvent(new Event('norvix-settings-saved'));
    });
    await waitFor(() => expect(callsOf('search_hf_models')).toHaveLength(3));
    expect(callsOf('search_hf_models')[2]).toMatchObject({ query: 'Tiny-0.5B' });
  });

  it('warns about memory by the core\'s check of each repository', async () => {
    const judged = (id: string, memory_check: Record<string, unknown>) => ({ ...repo(id), memory_check });
    scriptCore({
      get_system_status: () => ({ memory_available_mb: 22_118 }),
      search_hf_models: () => [
        judged('org/model-27b', { fits: false, check: 'machine', need_mb: 22_096, slack_mb: 4096, machine_mb: 20_152 }),
        judged('org/tiny-0.5b-mlx', { fits: true, check: 'fits', need_mb: 5120, slack_mb: 4096 }),
        judged('org/model-14b', { fits: false, check: 'budget', need_mb: 13_596, slack_mb: 4096, budget_mb: 12_533, limit_pct: 51 }),
      ],
    });
    renderInShell(<DiscoverPage />);
    await waitFor(() => expect(resultIds()).toHaveLength(3));
    await screen.findByText(/本机可用内存约 21.6 GiB/);
    const warned = screen.getAllByTestId('hub-result').filter((el) => within(el).queryByTestId('memory-warning'));
    expect(warned.map((el) => el.getAttribute('data-repo'))).toEqual(['org/model-27b', 'org/model-14b']);
    expect(within(warned[0]).getByTestId('memory-warning').textContent).toContain(
      '粗估 Q4 级推理约需 21.6 GiB（含运行余量 4.0 GiB），本机最多可供模型使用 19.6 GiB，放不下该模型',
    );
    expect(within(warned[1]).getByTestId('memory-warning').textContent).toContain(
      '超过「MLX 内存上限」51% 的加载预算 12.2 GiB',
    );
  });
});

describe('result buttons', () => {
  it('downloads a new repository and continues one with an unfinished task', async () => {
    scriptCore({
      get_system_status: () => ({}),
      search_hf_models: () => [repo('org/paused-7b'), repo('org/gpt-oss-20b')],
      get_download_tasks: () => [
        { id: 't1', model_id: 'org/paused-7b', status: 'Paused', total_bytes: 10, downloaded_bytes: 4 },
        { id: 't2', model_id: 'org/gpt-oss-20b', status: 'Cancelled', total_bytes: 10, downloaded_bytes: 4 },
      ],
      resume_download: () => null,
      create_download_task: () => ['t3'],
      start_download: () => null,
    });
    renderInShell(<DiscoverPage />);
    await waitFor(() => expect(resultIds()).toHaveLength(2));
    const [first, second] = screen.getAllByTestId('hub-result');

    fireEvent.click(await within(first).findByRole('button', { name: '继续' }));
    await waitFor(() => expect(callsOf('resume_download')).toEqual([{ taskId: 't1' }]));
    fireEvent.click(within(second).getByRole('button', { name: '下载' }));
    await waitFor(() => expect(callsOf('start_download')).toEqual([{ taskId: 't3' }]));
    expect(callsOf('create_download_task')[0]).toMatchObject({ modelId: 'org/gpt-oss-20b', hfRepo: 'org/gpt-oss-20b', quantization: 'mxfp4' });
    // Neither button opened the detail.
    expect(screen.queryByTestId('hub-detail')).toBeNull();
  });
});

describe('a result card in the UI language', () => {
  // The core's description of a Hub repository is an English line it composes
  // ("pipeline: … · tags: …"); the card says the task in its own words.
  const hubAnswer = () => [
    { ...repo('org/one-like'), description: 'pipeline: text-generation · tags: mlx', pipeline_tag: 'text-generation', likes: 1 },
    { ...repo('org/no-task'), description: 'tags: mlx', likes: 2 },
  ];
  it.each([
    { locale: 'zh-CN' as const, first: ['点赞 1', '任务类型：text-generation'], second: ['点赞 2', '任务类型未标注'] },
    { locale: 'en' as const, first: ['1 like', 'Task: text-generation'], second: ['2 likes', 'Task not stated'] },
  ])('$locale', async ({ locale, first, second }) => {
    setLocale(locale);
    scriptCore({ get_system_status: () => ({}), search_hf_models: hubAnswer });
    renderInShell(<DiscoverPage />);
    await waitFor(() => expect(resultIds()).toEqual(['org/one-like', 'org/no-task']));
    const cards = screen.getAllByTestId('hub-result');
    const words = (card: HTMLElement) => Array.from(card.querySelectorAll('.hf-result-meta span'), (el) => el.textContent);
    expect(words(cards[0])).toEqual(expect.arrayContaining(first));
    expect(words(cards[1])).toEqual(expect.arrayContaining(second));
    for (const card of cards) expect(card.textContent).not.toMatch(/pipeline:|tags:|unknown/);
    fireEvent.click(cards[0]);
    expect((await screen.findByTestId('hub-detail')).textContent).toContain(first[1]);
  });

  it('a repository already complete in the library reads as downloaded and is not fetched again', async () => {
    scriptCore({
      get_system_status: () => ({}),
      search_hf_models: () => [repo('org/tiny-0.5b-mlx')],
      get_local_models: () => [{ id: 'org/tiny-0.5b-mlx', hf_repo: 'org/tiny-0.5b-mlx', local_path: '/models/org__tiny-0.5b-mlx', file_valid: true }],
      create_download_task: () => ['t1'],
      start_download: () => null,
    });
    renderInShell(<DiscoverPage />);
    const card = (await screen.findAllByTestId('hub-result'))[0];
    fireEvent.click(await within(card).findByRole('button', { name: '已下载' }));
    await waitFor(() => expect(callsOf('get_download_tasks').length).toBeGreaterThan(1));
    expect(callsOf('create_download_task')).toEqual([]);
  });
});
