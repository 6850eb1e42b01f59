import { describe, expect, it } from 'vitest';
import { concurrencyHint } from './concurrency';
import { firstTokenSeries, latencyHistogram, latencySeries, scaleMax, type LoadSample } from './chartData';
import { type Locale, dictionaries, translate } from '../../i18n';
import { type Text, autoTuneProgressText, autoTuneResultTexts, autoTuneRunFigures, loadProgress, progressSample } from './progress';
import { completionRateText, reportBytesText } from './report';
import { DEFAULT_LOAD_FORM, MAX_PROMPT_CHARS, autoTuneRefusal, buildLoadConfig, buildSimulated } from './config';

describe('concurrency hint', () => {
  const cases: [string, Parameters<typeof concurrencyHint>[0], string, number][] = [
    ['wide tail at 4 users', { configuredConcurrency: 4, successfulRequests: 12, latencyMsP50: 1000, latencyMsP95: 3000 }, 'stress', 3],
    ['narrow tail at 4 users', { configuredConcurrency: 4, successfulRequests: 12, latencyMsP50: 1000, latencyMsP95: 1500 }, 'ok', 4],
    ['a failure halves the users', { configuredConcurrency: 5, failedRequests: 1, successfulRequests: 11, latencyMsP50: 100, latencyMsP95: 110 }, 'fail', 2],
    ['a failure at one user keeps one', { configuredConcurrency: 1, failedRequests: 3 }, 'fail', 1],
    ['stress boundary: ratio 2.5 and p95 2000', { configuredConcurrency: 8, successfulRequests: 8, latencyMsP50: 800, latencyMsP95: 2000 }, 'stress', 6],
    ['wide tail but p95 under 2 s', { configuredConcurrency: 10, successfulRequests: 10, latencyMsP50: 500, latencyMsP95: 1500 }, 'moderate', 9],
    ['ratio exactly 2', { configuredConcurrency: 3, successfulRequests: 3, latencyMsP50: 500, latencyMsP95: 1000 }, 'ok', 3],
    ['p50 of 0 reads as ratio 0', { configuredConcurrency: 2, successfulRequests: 2, latencyMsP50: 0, latencyMsP95: 9000 }, 'ok', 2],
    ['no success and no failure', { configuredConcurrency: 2, successfulRequests: 0 }, 'moderate', 2],
    ['concurrency 0 and missing figures', { configuredConcurrency: 0 }, 'moderate', 1],
    ['concurrency not a number', { configuredConcurrency: Number.NaN, failedRequests: 1 }, 'fail', 1],
  ];
  it.each(cases)('%s', (_name, report, verdict, users) => {
    const hint = concurrencyHint(report);
    expect(hint.verdict).toBe(verdict);
    expect(hint.users).toBe(users);
    expect(hint.params).toEqual({ n: users });
    expect(hint.key).toMatch(/^perf\.recommend(Fail|Stress|Ok|Moderate)$/);
  });
});

describe('latency charts', () => {
  const ok = (seq: number, latencyMs: number, firstTokenMs: number | null = null): LoadSample => ({ seq, ok: true, latencyMs, firstTokenMs });

  it('puts equal latencies into one bin without dividing by zero', () => {
    const h = latencyHistogram([ok(1, 90), ok(2, 90), ok(3, 90), { seq: 4, ok: false, latencyMs: 5 }]);
    expect(h).not.toBeNull();
    expect(h!.bins).toEqual([{ from: 90, to: 90, count: 3 }]);
    expect(h!.label).toBe('90–90 ms');
  });

  it('spreads successful latencies over ten equal bins, the largest in the last', () => {
    const samples = [0, 5, 10, 19.9, 50, 99, 100].map((v, i) => ok(i, v));
    samples.push({ seq: 99, ok: false, latencyMs: 5000 });
    const h = latencyHistogram(samples)!;
    expect(h.bins).toHaveLength(10);
    expect(h.bins.map((b) => b.count)).toEqual([2, 2, 0, 0, 0, 1, 0, 0, 0, 2]);
    expect(h.bins[0].from).toBe(0);
    expect(h.bins[9].to).toBe(100);
    expect(h.label).toBe('0–100 ms');
  });

  it('has no histogram without a successful latency', () => {
    expect(latencyHistogram([])).toBeNull();
    expect(latencyHistogram([{ seq: 1, ok: false, latencyMs: 12 }, { seq: 2, ok: true, latencyMs: null }])).toBeNull();
  });

  it('orders latencies by sequence and keeps failures flagged', () => {
    const series = latencySeries([ok(3, 30), { seq: 1, ok: false, latencyMs: 10 }, ok(2, 20), { seq: 4, ok: false }]);
    expect(series).toEqual([
      { seq: 1, latencyMs: 10, ok: false },
      { seq: 2, latencyMs: 20, ok: true },
      { seq: 3, latencyMs: 30, ok: true },
    ]);
  });

  it('draws first-token times only when some request reported one', () => {
    expect(firstTokenSeries([ok(1, 10), ok(2, 20)])).toBeNull();
    expect(firstTokenSeries([ok(2, 20, 7), ok(1, 10), ok(0, 5, 3)])).toEqual([
      { seq: 0, firstTokenMs: 3 },
      { seq: 2, firstTokenMs: 7 },
    ]);
  });

  it.each([
    [[], 1],
    [[0, 0], 1],
    [[3, Number.NaN, 12.5], 12.5],
  ])('scale top of %j is %d', (values, top) => {
    expect(scaleMax(values)).toBe(top);
  });
});

describe('progress', () => {
  it.each([
    ['warmup', { phase: 'warmup', phaseCurrent: 1, phaseTotal: 2, overallCurrent: 1, overallTotal: 14 }, 'warmup', 7],
    ['unknown phase counts as measure', { phase: 'cooldown', overallCurrent: 7, overallTotal: 14 }, 'measure', 50],
    ['zero total read as 1, capped at 100', { phase: 'measure', overallCurrent: 3, overallTotal: 0 }, 'measure', 100],
    ['empty event', {}, 'measure', 0],
  ])('%s', (_name, event, phase, percent) => {
    const p = loadProgress(event);
    expect(p.phase).toBe(phase);
    expect(p.percent).toBe(percent);
    expect(p.phaseTotal).toBeGreaterThanOrEqual(1);
    expect(p.overallTotal).toBeGreaterThanOrEqual(1);
  });

  it.each([
    ['a measured sample', { seq: 3, ok: true, latencyMs: 812, firstTokenMs: 90, inputBytes: 40 }, { seq: 3, ok: true, latencyMs: 812, firstTokenMs: 90 }],
    ['a failed sample without times', { seq: 4, ok: false }, { seq: 4, ok: false, latencyMs: null, firstTokenMs: null }],
    ['no sample', undefined, null],
    ['a sample without its sequence', { ok: true, latencyMs: 5 }, null],
    ['a sample whose outcome is not a boolean', { seq: 1, ok: 'yes' }, null],
  ])('live chart sample: %s', (_name, sample, drawn) => {
    expect(progressSample({ phase: 'measure', sample })).toEqual(drawn);
  });

  it('numbers auto-tune steps from one and appends an error', () => {
    expect(autoTuneProgressText({ index: 0, total: 4, mlxCpuThreads: 2 }).params).toEqual({ cur: 1, total: 4, threads: 2, err: '' });
    expect(autoTuneProgressText({ index: 3, total: 4, mlxCpuThreads: 8, error: 'worker exited' }).params.err).toBe(' — worker exited');
  });

  it('names no thread count where MLX ignores it, only the measured speed', () => {
    expect(autoTuneProgressText({ index: 0, total: 1 })).toEqual({ key: 'perf.autoTuneProgressSpeed', params: { cur: 1, total: 1, err: '' } });
    for (const result of [
      { bestMlxCpuThreads: null, bestGenerationTps: 1117.214, persisted: true, cpuThreadsHonoured: false },
      { bestMlxCpuThreads: 1, bestGenerationTps: 1117.214, persisted: true, cpuThreadsHonoured: false },
    ]) {
      expect(autoTuneResultTexts(result)).toEqual([
        { key: 'perf.autoTuneSpeedOnly', params: { tps: '1117.21' } },
        { key: 'perf.autoTunePersisted' },
      ]);
    }
  });

  it('adds the stored note only when the result was persisted', () => {
    expect(autoTuneResultTexts({ bestMlxCpuThreads: 6, bestGenerationTps: 41.256, persisted: false })).toEqual([
      { key: 'perf.autoTuneBest', params: { threads: 6, tps: '41.26' } },
    ]);
    expect(autoTuneResultTexts({ bestMlxCpuThreads: 6, bestGenerationTps: 41.256, persisted: true }).map((t) => t.key)).toEqual([
      'perf.autoTuneBest',
      'perf.autoTunePersisted',
    ]);
  });
});

describe('auto-tune texts in both languages', () => {
  // Words and units a reader understands: no identifier, no bare figure.
  const speedOnly = autoTuneResultTexts({ bestMlxCpuThreads: null, bestGenerationTps: 1019.2, persisted: true, cpuThreadsHonoured: false });
  const best = autoTuneResultTexts({ bestMlxCpuThreads: 6, bestGenerationTps: 41.256, persisted: false });
  const step = [autoTuneProgressText({ index: 0, total: 4, mlxCpuThreads: 2 })];
  const runs = [autoTuneRunFigures({ bestMlxCpuThreads: 2, bestGenerationTps: 815.84 }), autoTuneRunFigures({ bestGenerationTps: 815.84 })];
  it.each<[string, Locale, Text[], string[]]>([
    ['speed alone, stored', 'en', speedOnly, ['MLX on this machine ignores the CPU thread count, so no thread count is best: measured 1019.20 tokens/s', 'written to the profile']],
    ['speed alone, stored', 'zh-CN', speedOnly, ['本机的 MLX 不按 CPU 线程数计算，线程数不影响速度，因此不记录最优线程数；实测生成速度约 1019.20 tokens/s', '已写入模型配置']],
    ['a best thread count', 'en', best, ['Fastest with 6 threads: about 41.26 tokens/s']],
    ['a best thread count', 'zh-CN', best, ['最优线程数 6，生成速度约 41.26 tokens/s']],
    ['a step', 'en', step, ['Progress 1/4, 2 threads']],
    ['a step', 'zh-CN', step, ['进度 1/4，2 个线程']],
    ['the before and after figures', 'en', runs, ['2 threads, 815.84 tokens/s', '815.84 tokens/s']],
    ['the before and after figures', 'zh-CN', runs, ['2 个线程，815.84 tokens/s', '815.84 tokens/s']],
  ])('%s (%s)', (_name, locale, texts, shown) => {
    expect(texts.map((x) => translate(dictionaries, locale, x.key, x.params))).toEqual(shown);
  });
});

describe('report figures', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1024 * 1024, '1.00 MB'],
    [5.5 * 1024 * 1024, '5.50 MB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(reportBytesText(bytes)).toBe(text);
  });

  it.each([
    [640, 3200, '200.0'],
    [0, 3200, null],
    [640, 0, null],
    [Number.NaN, 1000, null],
  ])('completion rate of %d tokens in %d ms', (tokens, wall, text) => {
    expect(completionRateText(tokens, wall)).toBe(text);
  });
});

describe('load-test configuration', () => {
  it('chooses the model path: override, then the suggested chat model path, else null', () => {
    const form = { ...DEFAULT_LOAD_FORM };
    expect(buildLoadConfig({ ...form, modelPathOverride: '  /m/override ' }, 'p', '/m/chat').modelPath).toBe('/m/override');
    expect(buildLoadConfig(form, 'p', '/m/chat').modelPath).toBe('/m/chat');
    expect(buildLoadConfig({ ...form, useSuggestedPath: false }, 'p', '/m/chat').modelPath).toBeNull();
    expect(buildLoadConfig(form, 'p', null).modelPath).toBeNull();
  });

  it('falls back to the default prompt and cuts long prompts', () => {
    expect(buildLoadConfig({ ...DEFAULT_LOAD_FORM, userPrompt: '   ' }, '默认', null).userPrompt).toBe('默认');
    const long = '字'.repeat(MAX_PROMPT_CHARS + 5);
    expect(buildLoadConfig({ ...DEFAULT_LOAD_FORM, userPrompt: long }, '默认', null).userPrompt).toHaveLength(MAX_PROMPT_CHARS);
  });

  it('keeps counts in range and reads one image per non-empty line', () => {
    const config = buildLoadConfig(
      { ...DEFAULT_LOAD_FORM, concurrency: 0, totalRequests: Number.NaN, warmup: -3, maxTokens: 0, imagesText: 'data:image/png;base64,AAA\n\n  QkJC  \n' },
      'p',
      null,
    );
    expect(config).toMatchObject({ concurrency: 1, totalRequests: 12, warmup: 0, maxTokens: 1, useStream: true });
    expect(config.imageDataUrls).toEqual(['data:image/png;base64,AAA', 'QkJC']);
    expect(config.generation).toEqual({ temperature: null, topP: null, stop: null });
    expect(buildSimulated({ ttftMs: -1, perChunkMs: Number.NaN, chunks: 0, outputBytes: 9.7 })).toEqual({ ttftMs: 0, perChunkMs: 15, chunks: 0, outputBytes: 9 });
  });

  it.each([
    ['m', '/m/path', null],
    [null, '/m/path', 'perf.autoTuneNeedModel'],
    ['m', null, 'perf.autoTuneNeedModel'],
    ['m', '  ', 'perf.autoTuneNeedModel'],
  ])('auto-tune with model %s and path %s', (model, path, refusal) => {
    expect(autoTuneRefusal(model, path)).toBe(refusal);
  });
});
