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

export interface AutoTuneProgressEvent {
  index?: unknown;
  total?: unknown;
  mlxCpuThreads?: unknown;
  error?: unknown;
}

/** Parameters of "进度 {cur}/{total}，threads={threads}{err}". */
export function autoTuneProgressText(event: AutoTuneProgressEvent): { key: string; params: Record<string, string | number> } {
  const error = typeof event.error === 'string' && event.error !== '' ? ` — ${event.error}` : '';
  return {
    key: 'perf.autoTuneProgress',
    params: {
      cur: count(event.index) + 1,
      total: count(event.total),
      threads: count(event.mlxCpuThreads),
      err: error,
    },
  };
}

export interface AutoTuneResult {
  bestMlxCpuThreads?: number | null;
  bestGenerationTps?: number | null;
  persisted?: boolean | null;
}

/** "最优 threads={threads}，generation_tps≈{tps}", with " · 已写入 profile" when stored. */
export function autoTuneResultTexts(result: AutoTuneResult): { key: string; params?: Record<string, string | number> }[] {
  const tps = typeof result.bestGenerationTps === 'number' && Number.isFinite(result.bestGenerationTps) ? result.bestGenerationTps : 0;
  const texts: { key: string; params?: Record<string, string | number> }[] = [
    { key: 'perf.autoTuneBest', params: { threads: count(result.bestMlxCpuThreads), tps: tps.toFixed(2) } },
  ];
  if (result.persisted === true) texts.push({ key: 'perf.autoTunePersisted' });
  return texts;
}
