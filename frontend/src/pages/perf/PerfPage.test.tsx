// @vitest-environment jsdom
// The performance page against a scripted bridge: the progress listener
// exists only while a run is in progress, progress events drive the bar, and
// the run's report and concurrency hint replace it.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: { cmd: string; args: Record<string, unknown>; settle: (value: unknown) => void; fail: (reason: unknown) => void }[] = [];
  return {
    listeners,
    calls,
    invoke: (cmd: string, args: Record<string, unknown> = {}) =>
      new Promise((resolve, reject) => calls.push({ cmd, args, settle: resolve, fail: reject })),
    listen: async (event: string, handler: (payload: unknown) => void) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    emit(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    count: (event: string) => listeners.get(event)?.size ?? 0,
  };
});

vi.mock('../../bridge', () => ({ invoke: bridge.invoke, listen: bridge.listen }));

import { setLocale } from '../../i18n';
import { closeToast, currentToasts } from '../../ui/toast';
import { PerfView } from './PerfPage';

const flush = () => act(async () => {});

const REPORT = {
  qps: 4,
  wallTimeMs: 3000,
  successfulRequests: 12,
  totalRequests: 12,
  failedRequests: 0,
  configuredConcurrency: 4,
  peakInFlight: 4,
  useStream: true,
  latencyMsP50: 1000,
  latencyMsP95: 3000,
  latencyMsAvg: 1200,
  firstTokenMsP50: null,
  firstTokenMsAvg: null,
  totalInputBytes: 2048,
  totalOutputBytes: 100,
  totalPromptTokensEst: 40,
  totalCompletionTokensEst: 300,
  // Equal latencies, as simulated runs give them: one histogram bin.
  samples: Array.from({ length: 12 }, (_, i) => ({ seq: i, ok: true, latencyMs: 1000, firstTokenMs: null, inputBytes: 10, outputBytes: 10 })),
};

beforeEach(() => {
  bridge.calls.length = 0;
  bridge.listeners.clear();
});
afterEach(cleanup);

describe('load test on the performance page', () => {
  it('listens to progress only during the run and shows the report afterwards', async () => {
    render(<PerfView chatModelId={null} chatModelPath={null} />);
    expect(bridge.count('perf-load-progress')).toBe(0);

    fireEvent.click(screen.getByTestId('perf-mode-simulated'));
    fireEvent.click(screen.getByTestId('perf-start'));
    await flush();
    expect(bridge.count('perf-load-progress')).toBe(1);
    const [run] = bridge.calls;
    expect(run.cmd).toBe('run_perf_chat_load_simulated');
    expect(run.args.simulated).toEqual({ ttftMs: 30, perChunkMs: 15, chunks: 4, outputBytes: 120 });
    expect(run.args.config).toMatchObject({ concurrency: 1, totalRequests: 12, warmup: 2, maxTokens: 64, modelPath: null, useStream: true });
    // Both run buttons wait for the run.
    expect(screen.getByTestId('perf-start')).toHaveProperty('disabled', true);
    expect(screen.getByTestId('perf-autotune')).toHaveProperty('disabled', true);

    act(() => bridge.emit('perf-load-progress', { phase: 'measure', phaseCurrent: 3, phaseTotal: 12, overallCurrent: 5, overallTotal: 14 }));
    expect(screen.getByTestId('perf-progress').textContent).toContain('测量 3/12 · 总体 5/14 · 36%');

    await act(async () => run.settle({ success: true, data: REPORT }));
    expect(bridge.count('perf-load-progress')).toBe(0);
    expect(screen.queryByTestId('perf-progress')).toBeNull();
    expect(screen.getByTestId('perf-report').textContent).toContain('12 / 12');
    expect(screen.getByTestId('perf-report').textContent).toContain('100.0 tokens/s');
    const hint = screen.getByTestId('perf-hint');
    expect(hint.dataset.verdict).toBe('stress');
    expect(hint.textContent).toContain('3 个');
    // No first-token times: two charts, and the histogram holds one bar.
    expect(document.querySelectorAll('svg.chart')).toHaveLength(2);
    expect(screen.getByText('1000–1000 ms')).toBeTruthy();
  });

  it('removes the listener when the run fails', async () => {
    render(<PerfView chatModelId={null} chatModelPath={null} />);
    fireEvent.click(screen.getByTestId('perf-start'));
    await flush();
    expect(bridge.calls[0].cmd).toBe('run_perf_chat_load');
    expect(bridge.count('perf-load-progress')).toBe(1);
    await act(async () => bridge.calls[0].fail('MLX worker exited'));
    expect(bridge.count('perf-load-progress')).toBe(0);
    expect(screen.getByTestId('perf-start')).toHaveProperty('disabled', false);
  });
});

describe('auto-tune on the performance page', () => {
  it('refuses without a model path before any command', async () => {
    render(<PerfView chatModelId="m" chatModelPath={null} />);
    fireEvent.click(screen.getByTestId('perf-autotune'));
    await flush();
    expect(bridge.calls).toHaveLength(0);
  });

  it('measures the chat model at its own path, whatever path the load-test form holds', async () => {
    render(<PerfView chatModelId="m" chatModelPath="/models/m" />);
    fireEvent.change(screen.getByTestId('perf-model-path'), { target: { value: '/models/other' } });
    expect(screen.getByTestId('perf-autotune-model').textContent).toContain('m');
    fireEvent.click(screen.getByTestId('perf-autotune'));
    await flush();
    await act(async () => bridge.calls[0].settle(null));
    const tune = bridge.calls[1];
    expect(tune).toMatchObject({ cmd: 'run_mlx_auto_tune_benchmark', args: { args: { modelId: 'm', modelPath: '/models/m', persist: true } } });
    expect(JSON.stringify(tune.args)).not.toContain('/models/other');
  });

  it('reads the previous result, follows progress during the run and compares', async () => {
    render(<PerfView chatModelId="m" chatModelPath="/models/m" />);
    fireEvent.click(screen.getByTestId('perf-autotune'));
    await flush();
    const profile = bridge.calls[0];
    expect(profile).toMatchObject({ cmd: 'get_mlx_model_profile', args: { modelId: 'm' } });
    await act(async () => profile.settle({ tuningRunMeta: { bestMlxCpuThreads: 2, bestGenerationTps: 10 } }));
    const tune = bridge.calls[1];
    expect(tune.cmd).toBe('run_mlx_auto_tune_benchmark');
    expect(JSON.stringify(tune.args)).toContain('/models/m');
    expect(bridge.count('mlx-auto-tune-progress')).toBe(1);

    act(() => bridge.emit('mlx-auto-tune-progress', { index: 1, total: 4, mlxCpuThreads: 6, error: 'oom' }));
    expect(screen.getByTestId('perf-autotune-progress').textContent).toBe('进度 2/4，6 个线程 — oom');

    await act(async () => tune.settle({ bestMlxCpuThreads: 4, bestGenerationTps: 12.345, persisted: true }));
    expect(bridge.count('mlx-auto-tune-progress')).toBe(0);
    const result = screen.getByTestId('perf-autotune-result').textContent;
    expect(result).toContain('最优线程数 4，生成速度约 12.35 tokens/s · 已写入模型配置');
    expect(result).toContain('上次：2 个线程，10.00 tokens/s → 本次：4 个线程，12.35 tokens/s');

    // The language switch reaches the result already shown.
    act(() => setLocale('en'));
    expect(screen.getByTestId('perf-autotune-result').textContent).toBe(
      'Fastest with 4 threads: about 12.35 tokens/s · written to the profile' +
        'Previous: 2 threads, 10.00 tokens/s → now: 4 threads, 12.35 tokens/s',
    );
    act(() => setLocale('zh-CN'));
  });

  it('reports the speed alone where MLX ignores the thread count', async () => {
    render(<PerfView chatModelId="m" chatModelPath="/models/m" />);
    fireEvent.click(screen.getByTestId('perf-autotune'));
    await flush();
    await act(async () => bridge.calls[0].settle({ tuningRunMeta: { bestMlxCpuThreads: 2, bestGenerationTps: 815.84 } }));
    const tune = bridge.calls[1];
    act(() => bridge.emit('mlx-auto-tune-progress', { index: 0, total: 1 }));
    expect(screen.getByTestId('perf-autotune-progress').textContent).toBe('进度 1/1');
    await act(async () =>
      tune.settle({ bestMlxCpuThreads: null, bestGenerationTps: 1117.214, persisted: true, cpuThreadsHonoured: false }),
    );
    const result = screen.getByTestId('perf-autotune-result').textContent ?? '';
    expect(result).toContain('线程数不影响速度');
    expect(result).toContain('生成速度约 1117.21 tokens/s · 已写入模型配置');
    expect(result).not.toContain('generation_tps');
    expect(result).not.toMatch(/最优线程数 \d/);
    expect(result).toContain('本次：1117.21 tokens/s');
  });
});

describe('a load test whose requests failed', () => {
  const failedReport = {
    ...REPORT,
    successfulRequests: 0,
    failedRequests: 12,
    samples: Array.from({ length: 12 }, (_, i) => ({ seq: i, ok: false, error: 'worker_load|model directory has no config.json: /m/x' })),
  };
  const clearToasts = () => {
    for (const item of currentToasts()) closeToast(item.id);
  };
  beforeEach(clearToasts);
  afterEach(() => {
    setLocale('zh-CN');
    clearToasts();
  });

  // The worker's code decides the words; its English message never shows.
  it.each([
    ['zh-CN', '全部', '无法加载模型：模型目录不完整（例如缺少 config.json）'],
    ['en', '12', 'The model could not be loaded: its folder is incomplete (for example without config.json)'],
  ] as const)('says why in %s', async (locale, title, message) => {
    setLocale(locale);
    render(<PerfView chatModelId={null} chatModelPath={null} />);
    fireEvent.click(screen.getByTestId('perf-mode-simulated'));
    fireEvent.click(screen.getByTestId('perf-start'));
    await flush();
    await act(async () => bridge.calls[0].settle({ success: true, data: failedReport }));
    const shown = currentToasts().find((item) => item.kind === 'error');
    expect(shown?.title).toContain(title);
    expect(shown?.message).toContain(message);
    expect(shown?.message).not.toMatch(/worker_load|model directory/);
  });
});
