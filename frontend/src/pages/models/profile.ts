// The per-model MLX settings dialog: the hardware recommendation, filling the
// form from a stored profile, and checking the form before it is saved.

import type { SpeedModeChoice } from './speedTarget';

export interface MlxProfileValues {
  maxKvSize: number;
  maxTokens: number;
  kvBits: number;
  kvGroupSize: number;
  quantizedKvStart: number;
  cpuThreadCount: number;
  randomSeed: number;
}

export interface MlxProfileForm extends MlxProfileValues {
  deepThinkingEnabled: boolean;
  speedModeEnabled: SpeedModeChoice;
}

export const PROFILE_FIELDS = ['maxKvSize', 'maxTokens', 'kvBits', 'kvGroupSize', 'quantizedKvStart', 'cpuThreadCount', 'randomSeed'] as const;

// Used when reading the profile or the recommendation fails.
export const FALLBACK_PROFILE: MlxProfileForm = {
  maxKvSize: 4096,
  maxTokens: 8192,
  kvBits: 4,
  kvGroupSize: 64,
  quantizedKvStart: 0,
  cpuThreadCount: 4,
  randomSeed: 42,
  deepThinkingEnabled: false,
  speedModeEnabled: null,
};

const KV_STEP = 256;

function positive(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null;
}

function finiteNumber(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

// A KV window in whole steps of 256, never below one step.
export function roundKvWindow(value: number): number {
  return Math.max(KV_STEP, Math.floor(value / KV_STEP) * KV_STEP);
}

export interface RecommendationInputs {
  ceiling?: { maxKvSizeCap?: number; mlxCpuThreadsCap?: number } | null;
  catalogContextLength?: number | null;
  // The hardware defaults' `prefs`, in either spelling.
  hardwarePrefs?: Record<string, unknown> | null;
  physicalCores?: number | null;
  logicalCores?: number | null;
}

function pref(prefs: Record<string, unknown> | null | undefined, camel: string, snake: string): number | null {
  if (!prefs) return null;
  return finiteNumber(prefs[camel]) ?? finiteNumber(prefs[snake]);
}

export function recommendProfile(inputs: RecommendationInputs): MlxProfileValues {
  const context = positive(inputs.catalogContextLength);
  let kv = positive(inputs.ceiling?.maxKvSizeCap) ?? context ?? 4096;
  if (context !== null) kv = Math.min(kv, context);
  const cores = positive(inputs.physicalCores) ?? positive(inputs.logicalCores) ?? 4;
  const threadCap = positive(inputs.ceiling?.mlxCpuThreadsCap);
  return {
    maxKvSize: roundKvWindow(kv),
    maxTokens: 8192,
    kvBits: pref(inputs.hardwarePrefs, 'kvBits', 'kv_bits') ?? 4,
    kvGroupSize: pref(inputs.hardwarePrefs, 'kvGroupSize', 'kv_group_size') ?? 64,
    quantizedKvStart: pref(inputs.hardwarePrefs, 'quantizedKvStart', 'quantized_kv_start') ?? 0,
    cpuThreadCount: Math.max(1, threadCap !== null ? Math.min(cores, threadCap) : cores),
    randomSeed: 42,
  };
}

// The form on opening: a stored profile's own values, each missing one from
// the recommendation; without a stored profile the recommendation with deep
// thinking off and speed mode automatic.
export function profileForm(stored: Record<string, unknown> | null, recommendation: MlxProfileValues): MlxProfileForm {
  const form: MlxProfileForm = { ...recommendation, deepThinkingEnabled: false, speedModeEnabled: null };
  if (!stored) return form;
  for (const field of PROFILE_FIELDS) {
    const value = finiteNumber(stored[field]);
    if (value !== null) form[field] = value;
  }
  form.deepThinkingEnabled = stored.deepThinkingEnabled === true;
  const speed = stored.speedModeEnabled;
  form.speedModeEnabled = typeof speed === 'boolean' ? speed : null;
  return form;
}

export type ProfileFormTexts = Record<(typeof PROFILE_FIELDS)[number], string>;

// The arguments of `set_mlx_model_profile`, or null when a field is empty or
// not a number (the page then asks for every required field).
export function profileToSave(
  texts: ProfileFormTexts,
  switches: { deepThinkingEnabled: boolean; speedModeEnabled: SpeedModeChoice },
): (MlxProfileValues & { deepThinkingEnabled: boolean; speedModeEnabled: SpeedModeChoice }) | null {
  const values = {} as MlxProfileValues;
  for (const field of PROFILE_FIELDS) {
    const text = texts[field].trim();
    const n = text === '' ? Number.NaN : Number(text);
    if (!Number.isFinite(n)) return null;
    values[field] = field === 'randomSeed' ? Math.floor(n) : n;
  }
  return { ...values, ...switches };
}

// Parameters of "重测完成：threads={threads}，tps≈{tps}" from the benchmark's report.
export function retuneParams(report: { bestMlxCpuThreads?: unknown; bestGenerationTps?: unknown }): { threads: string; tps: string } {
  const threads = finiteNumber(report.bestMlxCpuThreads);
  const tps = finiteNumber(report.bestGenerationTps);
  return { threads: threads === null ? '—' : String(threads), tps: tps === null ? '—' : tps.toFixed(2) };
}
