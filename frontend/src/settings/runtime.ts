// What the settings page shows of the MLX runtime: the speed-target policy,
// the recovery status line and the multimodal route counters.

import { isRecord } from '../api/json';
import { speedTargetKvCap } from '../pages/models/speedTarget';

function asRecord(value: unknown): Record<string, unknown> {
  return isRecord(value) ? value : {};
}

// A loaded model the runtime drives in speed mode (the models page's rule).
export function isSpeedTargetModel(modelId: string): boolean {
  return speedTargetKvCap(modelId) !== null;
}

export type SpeedPolicyView = {
  parallelSlots: number;
  maxKvSize: number;
  sampling: 'core-only' | 'extended';
  speedMode: 'true' | 'false';
  reason: string;
  effectiveMaxKv: string;
};

// The speed-mode block, shown only when a loaded model is a speed target or
// the runtime reports speed mode; null otherwise.
export function speedPolicyView(info: unknown, loadedIds: readonly string[]): SpeedPolicyView | null {
  const runtime = asRecord(info);
  const active = runtime.speedModeActive === true;
  if (!active && !loadedIds.some(isSpeedTargetModel)) return null;
  return {
    parallelSlots: typeof runtime.enforcedParallelSlots === 'number' ? runtime.enforcedParallelSlots : 1,
    maxKvSize: typeof runtime.enforcedMaxKvSize === 'number' ? runtime.enforcedMaxKvSize : 8192,
    sampling: runtime.coreSamplingOnly === true ? 'core-only' : 'extended',
    speedMode: active ? 'true' : 'false',
    reason: typeof runtime.speedModeReason === 'string' ? runtime.speedModeReason : 'unknown',
    effectiveMaxKv: typeof runtime.effectiveMaxKv === 'number' ? String(runtime.effectiveMaxKv) : '—',
  };
}

export function mlxLmVersion(info: unknown): string {
  const version = asRecord(asRecord(info).stackVersions).mlxLm;
  return typeof version === 'string' && version !== '' ? version : '—';
}

export function residentLoadProfile(info: unknown): string | null {
  const profile = asRecord(info).mlxResidentLoadProfileOverride;
  return typeof profile === 'string' && profile !== '' ? profile : null;
}

// The route counters in display order, with their fallbacks.
export function routeMetricRows(info: unknown): [name: string, value: string][] {
  const metrics = asRecord(asRecord(info).mlxRouteMetrics);
  const count = (name: string) => (typeof metrics[name] === 'number' ? String(metrics[name]) : '0');
  return [
    ['requestsWithImages', count('requestsWithImages')],
    ['requestsWithoutImages', count('requestsWithoutImages')],
    ['workerNoVlmErrors', count('workerNoVlmErrors')],
    ['missingMlxVlmErrors', count('missingMlxVlmErrors')],
    ['mlxVlmRuntimeErrors', count('mlxVlmRuntimeErrors')],
    ['residentToSubprocessFallbacks', count('residentToSubprocessFallbacks')],
    ['lastMode', typeof metrics.lastMode === 'string' && metrics.lastMode !== '' ? metrics.lastMode : 'unknown'],
    ['lastImageCount', count('lastImageCount')],
    ['lastFirstTokenMs', typeof metrics.lastFirstTokenMs === 'number' ? String(metrics.lastFirstTokenMs) : '—'],
  ];
}

type Translate = (key: string, params?: Record<string, string | number>) => string;

// A duration in the UI's language in the largest unit it fills: "900 ms",
// "30 s", "15 min" (one decimal when the minutes are not whole).
export function durationWords(ms: number, t: Translate): string {
  const value = Number.isFinite(ms) ? Math.max(0, ms) : 0;
  if (value < 1000) return t('time.ms', { n: Math.round(value) });
  if (value < 60_000) return t('time.s', { n: Number((value / 1000).toFixed(1)) });
  return t('time.min', { n: Number((value / 60_000).toFixed(1)) });
}

// The last route's mode ("text_only", "vision_chat", "unknown") in the UI's
// language; a mode the page does not know is shown as it comes.
export function lastModeText(mode: string, t: Translate): string {
  return ['text_only', 'vision_chat', 'unknown'].includes(mode) ? t(`settings.routes.mode.${mode}`) : mode;
}

// "看门狗每 {s} 检查一次 · 冷却 {cooldown} · 常驻推理进程 {on} · …" from the
// recovery status; a recovery time of 0 means never.
export function recoveryStatusLine(status: unknown, t: Translate, formatTime: (ms: number) => string): string {
  const source = asRecord(status);
  const number = (name: string) => (typeof source[name] === 'number' ? (source[name] as number) : 0);
  const when = (ms: number) => (ms > 0 ? formatTime(ms) : t('settings.recovery.never'));
  return t('settings.recovery.statusLine', {
    s: durationWords(number('watchdog_interval_secs') * 1000, t),
    cooldown: durationWords(number('recovery_cooldown_ms'), t),
    on: t(source.resident_worker_effective === true ? 'settings.recovery.on' : 'settings.recovery.off'),
    t1: when(number('last_soft_recovery_ms')),
    t2: when(number('last_hard_recovery_ms')),
  });
}
