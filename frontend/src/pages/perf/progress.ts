// Progress of a running load test or auto-tune, from their progress events.

import type { LoadSample } from './chartData';

export interface LoadProgressEvent {
  phase?: unknown;
  phaseCurrent?: unknown;
  phaseTotal?: unknown;
  overallCurrent?: unknown;
  overallTotal?: unknown;
  sample?: unknown;
}

export interface LoadProgress {
  phase: 'warmup' | 'measure';
  phaseKey: string;
  phaseCurrent: number;
  phaseTotal: number;
  overallCurrent: number;
  overallTotal: number;
  percent: number;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.max(0, value) : 0;
}

export function loadProgress(event: LoadProgressEvent): LoadProgress {
  const phase = event.phase === 'warmup' ? 'warmup' : 'measure';
  const overallCurrent = count(event.overallCurrent);
  const overallTotal = Math.max(1, count(event.overallTotal));
  return {
    phase,
    phaseKey: phase === 'warmup' ? 'perf.phaseWarmup' : 'perf.phaseMeasure',
    phaseCurrent: count(event.phaseCurrent),
    phaseTotal: Math.max(1, count(event.phaseTotal)),
    overallCurrent,
    overallTotal,
    percent: Math.min(100, Math.round((100 * overallCurrent) / overallTotal)),
  };
}

/** The event's sample for the live charts, or null when it carries none that can be drawn. */
export function progressSample(event: LoadProgressEvent): LoadSample | null {
  const sample = event.sample;
  if (typeof sample !== 'object' || sample === null) return null;
  const { seq, ok, latencyMs, firstTokenMs } = sample as Record<string, unknown>;
  if (typeof seq !== 'number' || !Number.isFinite(seq) || typeof ok !== 'boolean') return null;
  const finiteOrNull = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  return { seq, ok, latencyMs: finiteOrNull(latencyMs), firstTokenMs: finiteOrNull(firstTokenMs) };
}

// A text of the page's dictionaries with its parameters.
export type Text = { key: string; params?: Record<string, string | number> };

export interface AutoTuneProgressEvent {
  index?: unknown;
  total?: unknown;
  mlxCpuThreads?: unknown;
  error?: unknown;
}

/**
 * Parameters of "进度 {cur}/{total}，{threads} 个线程{err}", or of
 * "进度 {cur}/{total}{err}" when the run names no thread count (MLX ignores it here).
 */
export function autoTuneProgressText(event: AutoTuneProgressEvent): { key: string; params: Record<string, string | number> } {
  const error = typeof event.error === 'string' && event.error !== '' ? ` — ${event.error}` : '';
  const params: Record<string, string | number> = { cur: count(event.index) + 1, total: count(event.total), err: error };
  if (!threadCount(event.mlxCpuThreads)) return { key: 'perf.autoTuneProgressSpeed', params };
  return { key: 'perf.autoTuneProgress', params: { ...params, threads: count(event.mlxCpuThreads) } };
}

export interface AutoTuneResult {
  bestMlxCpuThreads?: number | null;
  bestGenerationTps?: number | null;
  persisted?: boolean | null;
  cpuThreadsHonoured?: boolean | null;
}

function threadCount(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0;
}

function speed(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/**
 * "最优线程数 {threads}，生成速度约 {tps} tokens/s", with " · 已写入模型配置" when stored.
 * Where MLX ignores the thread count (no best count, or cpuThreadsHonoured false),
 * the measured speed alone and why no count is named.
 */
export function autoTuneResultTexts(result: AutoTuneResult): Text[] {
  const tps = speed(result.bestGenerationTps).toFixed(2);
  const threadsCount = result.cpuThreadsHonoured !== false && threadCount(result.bestMlxCpuThreads);
  const texts: Text[] = [
    threadsCount
      ? { key: 'perf.autoTuneBest', params: { threads: count(result.bestMlxCpuThreads), tps } }
      : { key: 'perf.autoTuneSpeedOnly', params: { tps } },
  ];
  if (result.persisted === true) texts.push({ key: 'perf.autoTunePersisted' });
  return texts;
}

/** One run's figures for the before/after line: "4 threads, 12.35 tokens/s", or the speed alone. */
export function autoTuneRunFigures(run: { bestMlxCpuThreads?: unknown; bestGenerationTps?: unknown }): Text {
  const tps = speed(run.bestGenerationTps).toFixed(2);
  return threadCount(run.bestMlxCpuThreads)
    ? { key: 'perf.runFiguresThreads', params: { threads: run.bestMlxCpuThreads, tps } }
    : { key: 'perf.runFigures', params: { tps } };
}
