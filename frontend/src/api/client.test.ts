import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { Channel } from '../bridge';
import { STORAGE_KEYS } from '../settings/document';
import { MemoryStorage } from '../settings/memoryStorage';
import { createClient } from './client';

// A transport that records each call and answers from `answer` (a thrown value
// rejects).
function recording(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const client = createClient(async (cmd, args) => {
    calls.push({ cmd, args });
    return answer(cmd, args);
  });
  return { calls, client };
}

beforeEach(() => {
  vi.stubGlobal('localStorage', new MemoryStorage());
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('answers', () => {
  it('keeps the bootstrap status record as data whatever its success says', async () => {
    const status = { phase: 'pip', percent: 40, detail: 'installing', finished: false, success: false };
    const { client } = recording(() => status);
    expect(await client.getMlxBootstrapStatus()).toEqual({ success: true, data: status });
  });

  it('reads a core-built envelope as one', async () => {
    const { client } = recording(() => ({ success: true, message: 'ok' }));
    expect(await client.unloadModel({ modelId: 'm' })).toEqual({ success: true, data: 'ok' });
  });

  it.each([
    ['an application error', { NotFound: '任务不存在' }, '任务不存在'],
    ['a text', 'Internal: not available', 'Internal: not available'],
    ['an error', new Error('bridge down'), 'bridge down'],
  ])('turns a thrown %s into a failed envelope', async (_name, thrown, error) => {
    const { client } = recording(() => {
      throw thrown;
    });
    expect(await client.getDownloadTasks()).toEqual({ success: false, error });
    expect(await client.getMlxBootstrapStatus()).toEqual({ success: false, error });
  });

  it('normalises shaped answers', async () => {
    const { client } = recording(() => [{ id: 't', total_bytes: 0, progress: 12 }]);
    const result = await client.getDownloadTasks();
    expect(result.success).toBe(true);
    expect(result.data?.[0]).toMatchObject({ id: 't', status: 'Pending', progress: 12 });
  });

  it.each([
    ['a folder', '/Users/a/Models', '/Users/a/Models'],
    ['a cancelled pick', null, null],
  ])('the folder picker answers %s', async (_name, raw, folder) => {
    const { client } = recording(() => raw);
    expect(await client.pickModelsLibraryFolder()).toEqual({ success: true, data: folder });
  });
});

describe('arguments', () => {
  it('sends null for absent optionals and reshapes the shaped ones', async () => {
    const { calls, client } = recording();
    await client.loadModel({ modelId: 'm' });
    await client.unloadModel({ modelId: '' });
    await client.setHfHubMirrorForIpc({ preferredMirror: '' });
    await client.getUpgradeReport();
    await client.getAutonomyWeeklyReport();
    await client.setOpenaiLocalServerConfig({ bindHost: '0.0.0.0', port: 9000 });
    await client.saveRemoteAccessConfig({ domain: 'a.example', enabled: false });
    await client.updateApiKeyQuota({ keyId: 'k', rateLimit: 5, usageCountUpdate: 0 });
    await client.runMlxAutoTuneBenchmark({ modelId: 'm', modelPath: '/p' });
    await client.getMlxTuningCeiling({ modelId: '' });
    expect(calls).toEqual([
      { cmd: 'load_model', args: { modelId: 'm', locale: null } },
      { cmd: 'unload_model', args: { modelId: null } },
      { cmd: 'set_hf_hub_mirror_for_ipc', args: { preferredMirror: null } },
      { cmd: 'get_upgrade_report', args: { modelFamily: null, limit: 200 } },
      { cmd: 'get_autonomy_weekly_report', args: { weeks: 4 } },
      { cmd: 'set_openai_local_server_config', args: { payload: { bindHost: '0.0.0.0', port: 9000 } } },
      { cmd: 'save_remote_access_config', args: { payload: { domain: 'a.example', enabled: false } } },
      {
        cmd: 'update_api_key_quota',
        args: {
          keyId: 'k',
          quotaMaxRequests: null,
          quotaMaxInputTokens: null,
          quotaMaxOutputTokens: null,
          rateLimit: 5,
          usageCountUpdate: 0,
        },
      },
      {
        cmd: 'run_mlx_auto_tune_benchmark',
        args: { args: { modelId: 'm', modelPath: '/p', persist: false, uiLang: null } },
      },
      { cmd: 'get_mlx_tuning_ceiling', args: { args: { modelId: null } } },
    ]);
  });

  it.each<[string | null, string | null]>([
    [null, null],
    ['  ', null],
    ['Tsinghua', 'HF-Mirror'],
    ['ModelScope', 'ModelScope'],
  ])('a stored preferred mirror %j goes out as %j', async (stored, sent) => {
    if (stored !== null) localStorage.setItem(STORAGE_KEYS.settings, JSON.stringify({ download: { preferred_mirror: stored } }));
    const { calls, client } = recording(() => ['t1']);
    expect(await client.createDownloadTask({ modelId: 'org/m', quantization: 'q4_k_m' })).toEqual({
      success: true,
      data: ['t1'],
    });
    await client.getTrendingHfModels();
    await client.searchHfModels({ query: 'qwen' });
    expect(calls.map((c) => c.args.preferredMirror)).toEqual([sent, sent, sent]);
    expect(calls[0].args).toMatchObject({ modelId: 'org/m', modelName: null, quantization: 'q4_k_m' });
    expect(calls[2].args).toMatchObject({ limit: 20, tags: null });
  });
});

describe('chat', () => {
  const messages = [
    { role: 'user', content: 'hi', files: [{ name: 'a.png' }], id: 1 },
    { role: 'assistant', content: 'hello', files: [] },
  ];

  it.each<[unknown, number | null]>([
    [Number.NaN, null],
    [10, 64],
    [9000, 8192],
    [100.6, 101],
  ])('clamps the token override %s to %s in both commands', async (override, sent) => {
    const { calls, client } = recording();
    await client.chatCompletion({ messages, maxTokensOverride: override as number });
    await client.chatCompletionStream({ messages, maxTokensOverride: override as number }, () => {});
    expect(calls.map((c) => c.args.maxTokensOverride)).toEqual([sent, sent]);
  });

  it('reduces the messages and streams over a new channel', async () => {
    const received: unknown[] = [];
    const { calls, client } = recording((_cmd, args) => {
      const channel = args.channel as Channel;
      channel.receive(1, { delta: 'b' });
      channel.receive(0, { delta: 'a' });
      return { finished: true };
    });
    await client.chatCompletion({ messages, modelId: 'm' });
    const result = await client.chatCompletionStream({ messages, modelId: 'm', traceId: 'tr' }, (m) => received.push(m));
    expect(result).toEqual({ success: true, data: { finished: true } });
    expect(received).toEqual([{ delta: 'a' }, { delta: 'b' }]);
    expect(calls[0].args).toEqual({
      messages: [
        { role: 'user', content: 'hi' },
        { role: 'assistant', content: 'hello' },
      ],
      modelId: 'm',
      thinkingMode: null,
      maxTokensOverride: null,
    });
    expect(calls[1].args).toMatchObject({
      messages: [
        { role: 'user', content: 'hi', files: [{ name: 'a.png' }] },
        { role: 'assistant', content: 'hello' },
      ],
      thinkingMode: 'standard',
      uiLang: null,
      traceId: 'tr',
    });
    expect(calls[1].args.channel).toBeInstanceOf(Channel);
  });

  it('reports a stream that fails', async () => {
    const { client } = recording(() => {
      throw { Inference: '模型未加载' };
    });
    expect(await client.chatCompletionStream({ messages }, () => {})).toEqual({ success: false, error: '模型未加载' });
  });
});
